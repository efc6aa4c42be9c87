// Stress: eight threads annotate (directly and through the instrumentation
// table) while the main thread suspends, resumes and forks again and again
// with small buffers. Every begin keeps its end, ids stay unique, forked
// children record only their own annotations, and nothing hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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
using qvprof_test::ReadAnnotations;
using qvprof_test::RunInChild;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;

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
// Each thread stops annotating after this many pairs, to keep the trace
// small enough to check.
constexpr uint64_t kMaxPairsPerThread = 20000;

bool WaitChild(pid_t pid, int seconds) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProfilerConcurrencyTest, AnnotateWhileSuspendingResumingAndForking) {
  TempDir dir;
  ASSERT_TRUE(RunInChild(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"), 3,
                                            {{"EnableForkFollow", kFollow ? "1" : "0"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());

        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&done, &p, t] {
            uint64_t n = 0;
            while (!done.load(std::memory_order_relaxed)) {
              if (n >= kMaxPairsPerThread) {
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

        std::vector<pid_t> children;
        for (int round = 0; round < kRounds; ++round) {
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
        for (pid_t pid : children) EXPECT_TRUE(WaitChild(pid, 60)) << "child " << pid;
        ASSERT_TRUE(p.stop_profiling().ok());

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

  auto file_of = [&dir](uint64_t pid) {
    return dir.file("trace_" + std::to_string(pid) + "_0.qvpraw");
  };
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(file_of(parent), &anns));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, dropped));
  EXPECT_GT(qvprof_test::OfType(anns, annotations::BEGIN).size(), 100u);
  for (const auto& a : anns) ASSERT_EQ(a.pid, parent);

  if (!kFollow) {
    EXPECT_EQ(qvprof_test::TraceFiles(dir.path()), std::vector<std::string>{file_of(parent)});
    return;
  }
  for (pid_t child : children) {
    std::vector<Annotation> mine;
    ASSERT_TRUE(ReadAnnotations(file_of(child), &mine)) << child;
    EXPECT_TRUE(qvprof_test::BeginsMatchEnds(mine)) << child;
    auto begins = qvprof_test::OfType(mine, annotations::BEGIN);
    EXPECT_EQ(begins.size(), static_cast<size_t>(kChildPairs)) << child;
    for (const auto& a : mine) {
      EXPECT_EQ(a.pid, static_cast<uint32_t>(child));
      if (a.type == annotations::BEGIN) {
        EXPECT_EQ(a.text, "child");
      }
    }
  }
}

// Forks while producers wait for free buffers (the writer is the bottleneck)
// neither stall the fork nor lose records: the fork handler takes the
// helpers' locks while the writer still returns buffers.
TEST(ProfilerConcurrencyTest, ForkWithFullBuffersLosesNothing) {
  TempDir dir;
  ASSERT_TRUE(RunInChild(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"), 2)).ok());
        ASSERT_TRUE(p.start_profiling().ok());
        const std::string text(4000, 't');
        std::atomic<int> running{4};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i) p.annotate_end(p.annotate_begin(text));
            running.fetch_sub(1);
          });
        }
        int forks = 0;
        while (running.load() > 0 && forks < 20) {
          fflush(nullptr);
          const pid_t pid = fork();
          if (pid == 0) exit(0);
          ASSERT_GT(pid, 0);
          EXPECT_TRUE(WaitChild(pid, 30));
          ++forks;
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(p.stop_profiling().ok());
        EXPECT_EQ(p.dropped_records(), 0u);
        qvprof_test::WriteFile(dir.file("pid"), std::to_string(getpid()));
      },
      120));
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(
      dir.file("trace_" + qvprof_test::ReadFile(dir.file("pid")) + "_0.qvpraw"), &anns));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns));
  EXPECT_EQ(qvprof_test::OfType(anns, annotations::BEGIN).size(), 1600u);
}

}  // namespace
}  // namespace qvprofiler
