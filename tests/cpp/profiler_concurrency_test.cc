// Stress: eight threads annotate (directly and through the instrumentation
// table) while the main thread suspends, resumes and forks again and again
// with small buffers. Every begin keeps its end, ids stay unique, forked
// children record only their own annotations, and nothing hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::Annotation;
using qvprof_test::PidTraceFile;
using qvprof_test::ReadAnnotations;
using qvprof_test::SmallConfig;
using qvprof_test::WaitForChild;

// Under ThreadSanitizer a forked child of a multi-threaded process cannot
// start threads of its own (the sanitizer confuses them with the parent's),
// so there the children do not follow the fork and only check that they
// stay idle.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFollow = false;
#else
constexpr bool kFollow = true;
#endif

constexpr int kThreads = 8;
constexpr int kRounds = 12;
constexpr int kChildPairs = 5;
// The annotating threads keep in step with the rounds: each annotates at
// most this many pairs per round begun (plus one), so that they annotate
// through every round while the trace stays small enough to check quickly,
// however slow the rounds are (a fork is slow under ThreadSanitizer, and
// where cores are scarce).
constexpr uint64_t kPairsPerRound = 400;

TEST(ProfilerConcurrencyTest, AnnotateWhileSuspendingResumingAndForking) {
  qvprof_test::TempDir dir;
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"), 3,
                                            {{"EnableForkFollow", kFollow ? "1" : "0"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());

        std::atomic<bool> done{false};
        std::atomic<int> running{0};
        std::atomic<int> rounds{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&done, &running, &rounds, &p, t] {
            running.fetch_add(1);
            uint64_t n = 0;
            while (!done.load(std::memory_order_relaxed)) {
              if (n >= (static_cast<uint64_t>(rounds.load()) + 1) * kPairsPerRound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
              }
              if (t % 2 == 0) {
                instrumentation_funcs.annotation_end_fptr(
                    instrumentation_funcs.annotation_start_fptr("table", 5));
              } else {
                p.annotate_end(p.annotate_begin("direct"));
              }
              if (++n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
          });
        }

        // The children leave through exit(), whose stop completes their
        // trace files (checked below), while this process has eight more
        // threads. The sanitizer runtimes install no fork handlers: a thread
        // still inside its start-up (allocating under the sanitizer
        // allocator's locks) at a fork leaves those locks taken in the child,
        // and its exit would wait for ever. So every thread is past its
        // start-up before the first fork; from then on they allocate only
        // under the profiler's locks, which the fork handlers hold across
        // the fork.
        while (running.load() < kThreads) std::this_thread::yield();
        std::vector<pid_t> children;
        for (int round = 0; round < kRounds; ++round) {
          rounds.fetch_add(1);
          ASSERT_TRUE(p.suspend_profiling().ok());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ASSERT_TRUE(p.resume_profiling().ok());
          fflush(nullptr);
          const pid_t pid = fork();
          if (pid == 0) {
            const bool ok = p.is_active() == kFollow && !fork_suspend;
            for (int i = 0; i < kChildPairs; ++i) p.annotate_end(p.annotate_begin("child"));
            exit(ok ? 0 : 1);
          }
          ASSERT_GT(pid, 0);
          EXPECT_FALSE(fork_suspend);
          EXPECT_TRUE(p.is_active());
          children.push_back(pid);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
        for (auto& t : threads) t.join();
        for (pid_t pid : children) EXPECT_TRUE(WaitForChild(pid, 60)) << "child " << pid;
        // A stop reports records dropped meanwhile (producers that gave up
        // waiting) as a failure; the trace is complete all the same.
        Status stop = p.stop_profiling();
        ASSERT_TRUE(stop.ok() || p.dropped_records() != 0) << stop.message();
        ASSERT_FALSE(p.is_active());

        std::ostringstream pids;
        pids << getpid() << " " << p.dropped_records();
        for (pid_t pid : children) pids << " " << pid;
        qvprof_test::WriteFile(dir.file("pids"), pids.str());
      },
      120));

  std::istringstream in(qvprof_test::ReadFile(dir.file("pids")));
  uint64_t parent = 0, dropped = 0;
  ASSERT_TRUE(in >> parent >> dropped);
  std::vector<pid_t> children;
  for (pid_t pid; in >> pid;) children.push_back(pid);
  ASSERT_EQ(children.size(), static_cast<size_t>(kRounds));

  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(PidTraceFile(dir.path(), parent), &anns));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, dropped));
  EXPECT_GT(qvprof_test::OfType(anns, annotations::BEGIN).size(), 100u);
  for (const auto& a : anns) ASSERT_EQ(a.pid, parent);

  if (!kFollow) {
    EXPECT_EQ(qvprof_test::TraceFiles(dir.path()),
              std::vector<std::string>{PidTraceFile(dir.path(), parent)});
    return;
  }
  const std::vector<std::string> child_texts(kChildPairs, "child");
  for (pid_t child : children) {
    EXPECT_TRUE(qvprof_test::TraceFileHolds(PidTraceFile(dir.path(), child), child, child_texts));
  }
}

// Forks while producers wait for free buffers (the writer is the bottleneck)
// neither stall the fork nor lose records: the fork handler takes the
// helpers' locks while the writer still returns buffers.
TEST(ProfilerConcurrencyTest, ForkWithFullBuffersLosesNothing) {
  qvprof_test::TempDir dir;
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"), 2)).ok());
        ASSERT_TRUE(p.start_profiling().ok());
        const std::string text(4000, 't');
        std::atomic<int> started{0};
        std::atomic<int> running{4};
        std::atomic<bool> release{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&] {
            started.fetch_add(1);
            for (int i = 0; i < 400; ++i) p.annotate_end(p.annotate_begin(text));
            running.fetch_sub(1);
            // Parked until the forks are over: a thread that has ended but
            // is not joined yet when a fork happens counts as leaked in the
            // child under ThreadSanitizer, whose _exit reports it.
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        }
        // Every thread is past its start-up before the first fork: one still
        // starting up (allocating under the sanitizer allocator's locks) at a
        // fork would leave those locks taken in the child, whose fork handler
        // allocates.
        while (started.load() < 4) std::this_thread::yield();
        int forks = 0;
        while (running.load() > 0 && forks < 20) {
          fflush(nullptr);
          const pid_t pid = fork();
          // Nothing to check in the child. _exit: its exit-time destruction
          // is not what is tested here.
          if (pid == 0) _exit(0);
          ASSERT_GT(pid, 0);
          EXPECT_TRUE(WaitForChild(pid, 30));
          ++forks;
        }
        release = true;
        for (auto& t : threads) t.join();
        ASSERT_TRUE(p.stop_profiling().ok());
        EXPECT_EQ(p.dropped_records(), 0u);
        qvprof_test::WriteFile(dir.file("pid"), std::to_string(getpid()));
      },
      120));
  const uint64_t pid = std::stoull(qvprof_test::ReadFile(dir.file("pid")));
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(PidTraceFile(dir.path(), pid), &anns));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns));
  EXPECT_EQ(qvprof_test::OfType(anns, annotations::BEGIN).size(), 1600u);
}

}  // namespace
}  // namespace qvprofiler
