// Forks from several native threads at once while other threads annotate,
// with children that follow the fork and children that do not, or while
// the main thread drives the profiler: the fork handlers of the forks must
// not interleave with each other nor with a control operation. Nothing
// hangs or aborts, every operation succeeds, and every trace is whole.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcontrol.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::Annotation;

constexpr int kForkers = 4;
// A fork costs a few milliseconds here, and a few hundred under
// ThreadSanitizer (the child following the fork included): there the tests
// fork less, so that the program ends well inside its time limit.
#if defined(__SANITIZE_THREAD__)
constexpr int kForkShare = 2;
#else
constexpr int kForkShare = 1;
#endif
// A sanitizer's runtime is not fork-safe: a thread that starts or ends at a
// fork (as the profiler's threads do inside control operations) can leave
// the child's copy of the runtime locked. There forks are kept apart from
// the control operations.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForksApartFromControl = true;
#else
constexpr bool kForksApartFromControl = false;
#endif
constexpr int kAnnotators = 2;
constexpr int kPairsAfter = 200;
// The annotating threads keep in step with the forks: each annotates at
// most this many pairs per fork made so far (plus one), so that they
// annotate through every fork while the trace stays small enough to read
// back quickly, however fast or slow the forks are.
constexpr uint64_t kPairsPerFork = 200;
// Bounds on the children, well inside the program's time limit, so that a
// child that does not end fails its own scenario: a forked grandchild, and
// a scenario's child as a whole.
constexpr int kForkedChildSeconds = 20;
constexpr int kScenarioSeconds = 60;

// Spins until n reaches want (a start or end barrier of the test's threads).
void WaitFor(const std::atomic<int>& n, int want) {
  while (n.load() < want) std::this_thread::yield();
}

// The forks that failed, each with what went wrong: fork() itself (its
// errno), or the child (its exit code, or a signal, or no end within its
// bound, with its pid and the time waited).
class ForkFailures {
 public:
  void Add(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(why);
  }
  // Notes on a failed fork() (with errno as fork left it), or on a child's
  // wait that gave `code`, not one of the expected ones.
  void AddFork(int err) { Add(std::string("fork() returned -1: ") + strerror(err)); }
  void AddChild(pid_t pid, int code, const std::string& why) {
    Add(code == -1 ? why : "child " + std::to_string(pid) + " exited with status " +
                               std::to_string(code));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_.size();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const std::string& n : notes_) text += "\n  " + n;
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// Forks once from a forking thread: the child leaves at once, with status 0
// when `child_ok` holds there; a child that fails, or does not end within
// its bound, is noted in *failed. Counts the fork in *forks once the child
// has ended.
void ForkAndWait(ForkFailures* failed, std::atomic<int>* forks,
                 bool (*child_ok)() = [] { return true; }) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child_ok() ? 0 : 1);
  if (pid < 0) {
    failed->AddFork(errno);
  } else {
    std::string why;
    const int code = qvprof_test::WaitForChildExitCode(pid, kForkedChildSeconds, &why);
    if (code != 0) failed->AddChild(pid, code, why);
  }
  forks->fetch_add(1);
}

// Whether this forked child follows the fork: a trace of its own, active.
bool ChildFollows() { return QVProf::instance().is_active() && !process_inert(); }

struct StormCase {
  const char* name;
  SectionedConfig config;
  int forks_each;  // a following child's start-up takes longer
  bool followed;
};

// Native threads fork while others annotate. Children that follow the fork
// start a trace of their own (and, with inherited events, are sampled by
// the parent's capture) before they leave; they check that they follow.
void ForksWhileAnnotating(StormCase c) {
  SCOPED_TRACE(c.name);
  qvprof_test::TempDir dir;
  c.config["QVPROF"]["RecordFile"] = dir.file("trace_%p");
  auto scenario = [&dir, &c] {
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(c.config).ok());
    ASSERT_TRUE(p.start_profiling().ok());

    // Every thread is past its start-up before the first fork, and no
    // forking thread ends while another still forks: a thread caught in
    // start-up, or ended but not yet joined, at a fork can make a
    // sanitizer runtime hang or report a leak in the child's _exit.
    std::atomic<int> started{0};
    std::atomic<int> forkers_done{0};
    std::atomic<bool> done{false};
    std::atomic<int> forks{0};
    std::vector<std::thread> annotators;
    for (int t = 0; t < kAnnotators; ++t) {
      annotators.emplace_back([&] {
        started.fetch_add(1);
        uint64_t n = 0;
        while (!done.load(std::memory_order_relaxed)) {
          if (n >= (static_cast<uint64_t>(forks.load()) + 1) * kPairsPerFork) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
          }
          p.annotate_end(p.annotate_begin("storm"));
          ++n;
        }
      });
    }
    ForkFailures failed_forks;
    std::vector<std::thread> forkers;
    for (int t = 0; t < kForkers; ++t) {
      forkers.emplace_back([&] {
        started.fetch_add(1);
        WaitFor(started, kAnnotators + kForkers);
        for (int i = 0; i < c.forks_each; ++i) {
          ForkAndWait(&failed_forks, &forks, c.followed ? ChildFollows : +[] { return true; });
        }
        forkers_done.fetch_add(1);
        WaitFor(forkers_done, kForkers);
      });
    }
    for (auto& t : forkers) t.join();
    done = true;
    for (auto& t : annotators) t.join();
    EXPECT_EQ(failed_forks.count(), 0u) << failed_forks.Text();
    EXPECT_FALSE(fork_suspend);
    EXPECT_TRUE(p.is_active());
    EXPECT_TRUE(p.writer()->recording());

    for (int i = 0; i < kPairsAfter; ++i) qvprof_test::AnnotatePair("after");
    Status s = p.stop_profiling();
    ASSERT_TRUE(s.ok()) << s.message();
    qvprof_test::WriteFile(dir.file("pid"), std::to_string(getpid()));
  };
  ASSERT_TRUE(qvprof_test::RunInChild(scenario, kScenarioSeconds)) << c.name;
  const uint64_t pid = std::stoull(qvprof_test::ReadFile(dir.file("pid")));
  std::vector<Annotation> anns;
  ASSERT_TRUE(qvprof_test::ReadAnnotations(qvprof_test::PidTraceFile(dir.path(), pid), &anns));
  size_t after = 0;
  for (const std::string& t : qvprof_test::BeginTexts(anns)) after += t == "after" ? 1 : 0;
  EXPECT_EQ(after, static_cast<size_t>(kPairsAfter));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0));
}

TEST(ProfilerForkConcurrencyTest, ConcurrentForksWhileAnnotatingNotFollowed) {
  ForksWhileAnnotating({"not followed", qvprof_test::SmallConfig("", 4), 16 / kForkShare, false});
}

TEST(ProfilerForkConcurrencyTest, ConcurrentForksWhileAnnotatingFollowedWithInheritedEvents) {
  std::string no_perf;
  if (!qvprof_test::PerfEventsAvailable(&no_perf)) GTEST_SKIP() << no_perf;
  StormCase c{"followed, sampled through inherited events",
              qvprof_test::SmallConfig("", 4, {{"EnableForkFollow", "1"}, {"EnablePerf", "1"}}),
              6 / kForkShare, true};
  c.config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting(1000000)},
                      {"InheritEvents", "1"}};
  ForksWhileAnnotating(c);
}

// Native threads fork, each child following the fork and leaving at once,
// while the main thread cycles stop/start and then suspend/resume, with CPU
// sampling on where perf events can be opened. Each forking thread forks
// once per cycle, as the operation it aims at begins, so that forks meet
// every operation (those children are inert) and their number stays small
// also where a fork is slow (a sanitizer's).
// Every operation returns OK (a resume right after a suspend included), no
// process hangs or aborts, and every trace file the parent wrote is whole.
TEST(ProfilerForkConcurrencyTest, ControlOperationsWhileThreadsFork) {
  constexpr int kCycles = 24 / kForkShare;
  qvprof_test::TempDir dir;
  std::string why;
  const bool perf = qvprof_test::PerfEventsAvailable(&why);
  auto scenario = [&] {
    QVProf& p = QVProf::instance();
    SectionedConfig config = qvprof_test::SmallConfig(
        dir.file("trace_%p"), 8, {{"EnableForkFollow", "1"}, {"EnablePerf", perf ? "1" : "0"}});
    if (perf) {
      config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting(1000000)},
                        {"Log2NumPages", "2"}};
    }
    Status s = p.configure(config);
    ASSERT_TRUE(s.ok()) << s.message();
    s = p.start_profiling();
    ASSERT_TRUE(s.ok()) << s.message();

    // As in the storm above: every forking thread is running before the
    // first fork and none ends while another forks.
    std::atomic<int> started{0};
    std::atomic<int> forkers_done{0};
    std::atomic<bool> done{false};
    std::atomic<int> cycle{0};
    std::atomic<int> forks{0};
    ForkFailures failed_forks;
    // The operation in progress (kNone between them). Each forking thread
    // aims at one operation: once per cycle it forks as soon as that
    // operation is under way. A child whose fork met the operation is inert
    // and says so; met[op] counts them.
    enum Op { kNone, kStop, kStart, kSuspend, kResume, kOps };
    static const char* const kOpNames[kOps] = {"none", "stop", "start", "suspend", "resume"};
    std::atomic<int> op{kNone};
    std::mutex apart;  // held by each operation and each fork, see above
    std::atomic<int> met[kOps];
    for (auto& m : met) m.store(0);
    std::vector<std::thread> forkers;
    for (int t = 0; t < kForkers; ++t) {
      forkers.emplace_back([&, t] {
        const int target = kStop + t % 4;
        started.fetch_add(1);
        WaitFor(started, kForkers);
        int forked_in = 0;
        while (!done.load()) {
          const int c = cycle.load();
          if (c == forked_in || (!kForksApartFromControl && op.load() != target)) {
            std::this_thread::yield();
            continue;
          }
          forked_in = c;
          std::unique_lock<std::mutex> keep_apart(apart, std::defer_lock);
          if (kForksApartFromControl) keep_apart.lock();
          const pid_t pid = fork();
          const int fork_errno = errno;
          if (keep_apart.owns_lock()) keep_apart.unlock();
          if (pid == 0) _exit(process_inert() ? 2 : 0);
          if (pid < 0) {
            failed_forks.AddFork(fork_errno);
          } else {
            std::string why;
            const int code = qvprof_test::WaitForChildExitCode(pid, kForkedChildSeconds, &why);
            if (code == 2) met[target].fetch_add(1);
            if (code != 0 && code != 2) failed_forks.AddChild(pid, code, why);
          }
          forks.fetch_add(1);
        }
        forkers_done.fetch_add(1);
        WaitFor(forkers_done, kForkers);
      });
    }
    WaitFor(started, kForkers);
    auto run = [&](Op o, int i, Status (QVProf::*call)()) {
      std::unique_lock<std::mutex> keep_apart(apart, std::defer_lock);
      if (kForksApartFromControl) keep_apart.lock();
      op.store(o);
      const Status st = (p.*call)();
      op.store(kNone);
      EXPECT_TRUE(st.ok()) << kOpNames[o] << " in cycle " << i << ": " << st.message();
      return st.ok();
    };
    bool ok = true;
    for (int i = 0; i < kCycles && ok; ++i) {
      cycle.fetch_add(1);
      qvprof_test::AnnotatePair("cycle");
      ok = run(kStop, i, &QVProf::stop_profiling) && run(kStart, i, &QVProf::start_profiling);
    }
    for (int i = 0; i < kCycles && ok; ++i) {
      cycle.fetch_add(1);
      qvprof_test::AnnotatePair("cycle");
      ok = run(kSuspend, i, &QVProf::suspend_profiling) &&
           run(kResume, i, &QVProf::resume_profiling);
    }
    done = true;
    for (auto& t : forkers) t.join();
    EXPECT_GT(forks.load(), 0);
    EXPECT_EQ(failed_forks.count(), 0u) << failed_forks.Text();
    for (int o = kStop; o < kOps && !kForksApartFromControl; ++o) {
      EXPECT_GT(met[o].load(), 0) << "no fork met a " << kOpNames[o] << " in progress";
    }
    EXPECT_FALSE(fork_suspend);
    EXPECT_TRUE(p.is_active());
    s = p.stop_profiling();
    EXPECT_TRUE(s.ok()) << s.message();
    // Only this process's files are left: the children left at once.
    for (const std::string& f : qvprof_test::TraceFiles(dir.path(), true)) {
      std::vector<Annotation> anns;
      EXPECT_TRUE(qvprof_test::ReadAnnotations(f, &anns)) << f;
      EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0)) << f;
    }
  };
  EXPECT_TRUE(qvprof_test::RunInChild(scenario, kScenarioSeconds))
      << "control operations while threads fork";
}

}  // namespace
}  // namespace qvprofiler
