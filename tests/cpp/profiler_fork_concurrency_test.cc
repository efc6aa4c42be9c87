// Forks from several native threads at once while other threads annotate,
// with children that follow the fork and children that do not, or while
// the main thread drives the profiler: the fork handlers of the forks must
// not interleave with each other nor with a control operation. Nothing
// hangs or aborts, every operation succeeds, and every trace is whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::Annotation;

constexpr int kForkers = 4;
constexpr int kAnnotators = 2;
constexpr int kPairsAfter = 200;

// Children that follow the fork start a trace of their own (and, with
// inherited events, are sampled by the parent's capture) before they leave.
TEST(ProfilerForkConcurrencyTest, ConcurrentForksWhileAnnotating) {
  std::string no_perf;
  const bool perf = qvprof_test::PerfEventsAvailable(&no_perf);
  struct Case {
    const char* name;
    SectionedConfig config;
    bool needs_perf;
    int forks_each;  // a following child's start-up takes longer
  } cases[] = {
      {"not followed", qvprof_test::SmallConfig("", 4), false, 25},
      {"followed, sampled through inherited events",
       qvprof_test::SmallConfig("", 4, {{"EnableForkFollow", "1"}, {"EnablePerf", "1"}}), true,
       5},
  };
  cases[1].config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting(1000000)},
                             {"InheritEvents", "1"}};
  for (Case& c : cases) {
    if (c.needs_perf && !perf) {
      std::cout << "skipping \"" << c.name << "\": " << no_perf << std::endl;
      continue;
    }
    SCOPED_TRACE(c.name);
    qvprof_test::TempDir dir;
    c.config["QVPROF"]["RecordFile"] = dir.file("trace_%p");
    ASSERT_TRUE(qvprof_test::RunInChild(
        [&dir, &c] {
          QVProf& p = QVProf::instance();
          ASSERT_TRUE(p.configure(c.config).ok());
          ASSERT_TRUE(p.start_profiling().ok());

          // Every thread is past its start-up before the first fork, and no
          // forking thread ends while another still forks: a thread caught in
          // start-up, or ended but not yet joined, at a fork can make a
          // sanitizer runtime hang or report a leak in the child's _exit.
          std::atomic<int> started{0};
          std::atomic<int> forkers_done{0};
          auto wait_for = [](const std::atomic<int>& n, int want) {
            while (n.load() < want) std::this_thread::yield();
          };
          std::atomic<bool> done{false};
          std::vector<std::thread> annotators;
          for (int t = 0; t < kAnnotators; ++t) {
            annotators.emplace_back([&] {
              started.fetch_add(1);
              while (!done.load(std::memory_order_relaxed)) {
                p.annotate_end(p.annotate_begin("storm"));
              }
            });
          }
          std::atomic<int> failed_forks{0};
          std::vector<std::thread> forkers;
          for (int t = 0; t < kForkers; ++t) {
            forkers.emplace_back([&] {
              started.fetch_add(1);
              wait_for(started, kAnnotators + kForkers);
              for (int i = 0; i < c.forks_each; ++i) {
                const pid_t pid = fork();
                if (pid == 0) _exit(0);
                if (pid < 0) {
                  failed_forks.fetch_add(1);
                  continue;
                }
                int status = 0;
                waitpid(pid, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_forks.fetch_add(1);
              }
              forkers_done.fetch_add(1);
              wait_for(forkers_done, kForkers);
            });
          }
          for (auto& t : forkers) t.join();
          done = true;
          for (auto& t : annotators) t.join();
          EXPECT_EQ(failed_forks.load(), 0);
          EXPECT_FALSE(fork_suspend);
          EXPECT_TRUE(p.is_active());
          EXPECT_TRUE(p.writer()->recording());

          for (int i = 0; i < kPairsAfter; ++i) qvprof_test::AnnotatePair("after");
          Status s = p.stop_profiling();
          ASSERT_TRUE(s.ok()) << s.message();
          qvprof_test::WriteFile(dir.file("pid"), std::to_string(getpid()));
        },
        270));
    const uint64_t pid = std::stoull(qvprof_test::ReadFile(dir.file("pid")));
    std::vector<Annotation> anns;
    ASSERT_TRUE(qvprof_test::ReadAnnotations(qvprof_test::PidTraceFile(dir.path(), pid), &anns));
    size_t after = 0;
    for (const std::string& t : qvprof_test::BeginTexts(anns)) after += t == "after" ? 1 : 0;
    EXPECT_EQ(after, static_cast<size_t>(kPairsAfter));
    EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0));
  }
}

// Native threads fork in a loop, each child following the fork and leaving
// at once, while the main thread cycles stop/start and then
// suspend/resume, with CPU sampling on where perf events can be opened.
// Every operation returns OK (a resume right after a suspend included), no
// process hangs or aborts, and every trace file the parent wrote is whole.
TEST(ProfilerForkConcurrencyTest, ControlOperationsWhileThreadsFork) {
  constexpr int kCycles = 150;
  qvprof_test::TempDir dir;
  std::string why;
  const bool perf = qvprof_test::PerfEventsAvailable(&why);
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&] {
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
        std::atomic<bool> done{false};
        std::atomic<int> forks{0};
        std::atomic<int> failed_forks{0};
        std::vector<std::thread> forkers;
        for (int t = 0; t < kForkers; ++t) {
          forkers.emplace_back([&] {
            started.fetch_add(1);
            while (started.load() < kForkers) std::this_thread::yield();
            while (!done.load()) {
              const pid_t pid = fork();
              if (pid == 0) _exit(0);
              if (pid < 0) {
                failed_forks.fetch_add(1);
                continue;
              }
              forks.fetch_add(1);
              int status = 0;
              waitpid(pid, &status, 0);
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_forks.fetch_add(1);
            }
          });
        }
        while (started.load() < kForkers) std::this_thread::yield();
        auto expect_ok = [](const char* what, int cycle, const Status& st) {
          EXPECT_TRUE(st.ok()) << what << " in cycle " << cycle << ": " << st.message();
          return st.ok();
        };
        bool ok = true;
        for (int i = 0; i < kCycles && ok; ++i) {
          qvprof_test::AnnotatePair("cycle");
          ok = expect_ok("stop", i, p.stop_profiling()) &&
               expect_ok("start", i, p.start_profiling());
        }
        for (int i = 0; i < kCycles && ok; ++i) {
          qvprof_test::AnnotatePair("cycle");
          ok = expect_ok("suspend", i, p.suspend_profiling()) &&
               expect_ok("resume", i, p.resume_profiling());
        }
        done = true;
        for (auto& t : forkers) t.join();
        EXPECT_GT(forks.load(), 0);
        EXPECT_EQ(failed_forks.load(), 0);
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
      },
      400));
}

}  // namespace
}  // namespace qvprofiler
