// A process whose first thread ends (pthread_exit, or a forked child's
// forking thread returning) before threads it started: it exits with
// status 0 when its last application thread ends, as it would without the
// profiler, and its trace holds what that thread annotated. The profiler's
// own threads never keep it alive, and the watch never ends the trace
// early, also while a fast chain of threads (each starting the next, then
// ending) runs. Each scenario runs in its own process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvprof.h"
#include "qvprof/qvpthreadwatch.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

// Only in a scenario's process: it ends by its last thread's end, after its
// first thread ended, and what that thread's stack held (the scenario's
// objects) would be reported as leaked. The test program's own process is
// checked.
static bool g_skip_leak_check = false;
extern "C" int __lsan_is_turned_off() { return g_skip_leak_check ? 1 : 0; }

namespace qvprofiler {
namespace {

constexpr int kAnnotations = 10;
constexpr auto kChainFor = std::chrono::seconds(2);

// The work left running when the first thread ends: one thread that
// annotates a little later, or a chain of threads, each starting the next
// and ending, whose last link annotates.
using Clock = std::chrono::steady_clock;
Clock::time_point g_chain_until;

void* Later(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kAnnotations; ++i) qvprof_test::AnnotatePair("later");
  return nullptr;
}

void* Link(void*) {
  if (Clock::now() < g_chain_until) {
    pthread_t next;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&next, &attr, Link, nullptr) != 0) _exit(3);
    pthread_attr_destroy(&attr);
    return nullptr;
  }
  for (int i = 0; i < kAnnotations; ++i) qvprof_test::AnnotatePair("last");
  return nullptr;
}

void StartWork(bool chain) {
  g_chain_until = Clock::now() + kChainFor;
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&t, &attr, chain ? Link : Later, nullptr) != 0) _exit(3);
  pthread_attr_destroy(&attr);
}

struct Case {
  const char* name;
  bool forked;            // a child forked from a non-main thread, else the main thread ends
  bool follow;            // fork-follow
  bool stop_before_fork;  // the parent stops before forking
  bool chain;
};

class ProfilerThreadWatchTest : public ::testing::TestWithParam<Case> {};

// The process whose first thread ends, and where its trace is.
pid_t RunCase(const Case& c, const qvprof_test::TempDir& dir) {
  const SectionedConfig config = qvprof_test::SmallConfig(
      dir.file("trace_%p"), 4, {{"EnableForkFollow", c.follow ? "1" : "0"}});
  if (!c.forked) {
    // The main thread of the process ends with pthread_exit.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      g_skip_leak_check = true;
      QVProf& p = QVProf::instance();
      if (!p.configure(config).ok() || !p.start_profiling().ok()) _exit(2);
      StartWork(c.chain);
      pthread_exit(nullptr);
    }
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(pid, 40)) << "the process did not end by itself";
    return pid;
  }
  // A child forked from a non-main thread; its forking thread returns.
  auto parent = [&] {
    g_skip_leak_check = true;
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(config).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    if (c.stop_before_fork) {
      ASSERT_TRUE(p.stop_profiling().ok());
    }
    pid_t pid = -1;
    fflush(nullptr);
    std::thread([&pid, &c, &p] {
      pid = fork();
      if (pid != 0) return;
      if (!p.is_active() && !p.start_profiling().ok()) _exit(2);
      StartWork(c.chain);
    }).join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(pid, 40)) << "the child did not end by itself";
    qvprof_test::WriteFile(dir.file("pid"), std::to_string(pid));
  };
  EXPECT_TRUE(qvprof_test::RunInChild(parent));
  const std::string text = qvprof_test::ReadFile(dir.file("pid"));
  return text.empty() ? -1 : std::stoi(text);
}

TEST_P(ProfilerThreadWatchTest, ExitsWithItsLastThreadAndKeepsItsAnnotations) {
  const Case& c = GetParam();
  qvprof_test::TempDir dir;
  const pid_t pid = RunCase(c, dir);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(qvprof_test::TraceFileHolds(
      qvprof_test::PidTraceFile(dir.path(), pid), pid,
      std::vector<std::string>(kAnnotations, c.chain ? "last" : "later")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfilerThreadWatchTest,
    ::testing::Values(
        Case{"MainThreadEndsFirst", false, false, false, false},
        Case{"MainThreadEndsFirstChain", false, false, false, true},
        Case{"ChildNotFollowingStartsItself", true, false, false, false},
        Case{"FollowingChildOfAStoppedParentStartsItself", true, true, true, false},
        Case{"FollowingChildChain", true, true, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The count of application threads: exact while threads neither start nor
// end, the profiler's own threads (the writer while profiling) left out.
TEST(ProfilerThreadWatchCountTest, CountsApplicationThreadsOnly) {
  qvprof_test::TempDir dir;
  auto scenario = [&] {
    g_skip_leak_check = true;
    EXPECT_EQ(application_threads_besides_caller(true), 0);
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4)).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    // The writer counts itself as its body begins, which may be a moment
    // after start returns (until then it counts as an application thread:
    // the watch errs towards waiting).
    for (int i = 0; i < 10000 && own_thread_count() < 1; ++i) usleep(1000);
    EXPECT_GE(own_thread_count(), 1);  // the writer
    EXPECT_EQ(application_threads_besides_caller(true), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    EXPECT_EQ(application_threads_besides_caller(true), 3);
    EXPECT_EQ(application_threads_besides_caller(false), 4);
    done = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(p.stop_profiling().ok());
  };
  ASSERT_TRUE(qvprof_test::RunInChild(scenario));
}

}  // namespace
}  // namespace qvprofiler
