// The profiler across fork: with fork-follow on and off, while active,
// inactive and suspended, and a child whose new trace cannot be started.
// Each scenario runs in its own child process, which forks again.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

// A forked child whose only thread is not the parent's main thread has no
// copy of the main thread's stack, which holds the test's objects: at the
// child's exit the leak checker would report them as leaked.
static bool g_skip_leak_check = false;
extern "C" int __lsan_is_turned_off() { return g_skip_leak_check ? 1 : 0; }

namespace qvprofiler {
namespace {

using qvprof_test::AnnotatePair;
using qvprof_test::TraceFileHolds;
using qvprof_test::TraceFiles;

// A scenario runs in a child process of the test, called the parent below,
// which forks once through ForkAndWait. Afterwards parent_ and child_ hold
// both pids for the checks of the files, made in the test process.
class ProfilerForkTest : public ::testing::Test {
 protected:
  // Runs scenario in the parent (parent_ is set already) and, when it
  // succeeded, loads both pids.
  ::testing::AssertionResult RunScenario(const std::function<void(QVProf&)>& scenario) {
    ::testing::AssertionResult ran = qvprof_test::RunInChild([&] {
      parent_ = getpid();
      scenario(QVProf::instance());
      qvprof_test::WriteFile(dir_.file("pids"),
                             std::to_string(parent_) + " " + std::to_string(child_));
    });
    if (!ran) return ran;
    const std::string text = qvprof_test::ReadFile(dir_.file("pids"));
    if (text.empty()) return ::testing::AssertionFailure() << "the scenario saved no pids";
    parent_ = std::stoi(text);
    child_ = std::stoi(text.substr(text.find(' ') + 1));
    return ran;
  }

  // Forks; the child runs body and leaves through exit() (so the profiler is
  // destroyed as at any process exit) with 1 when a check failed. Sets
  // child_ and fails the test unless the child ends with status 0.
  void ForkAndWait(const std::function<void()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    child_ = pid;
    EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "forked child";
  }

  // A small configuration with fork-follow on, recording to `name` in dir_.
  SectionedConfig FollowConfig(const std::string& name = "trace_%p") const {
    return qvprof_test::SmallConfig(dir_.file(name), 4, {{"EnableForkFollow", "1"}});
  }

  // The trace file of process pid under the pattern dir_/trace_%p.
  std::string Name(pid_t pid) const { return qvprof_test::PidTraceFile(dir_.path(), pid); }

  qvprof_test::TempDir dir_;
  pid_t parent_ = 0;
  pid_t child_ = 0;
};

// Without fork-follow the child is inactive, records nothing, and neither
// its stop nor its exit touches the parent's (hosted, still ".tmp") file.
TEST_F(ProfilerForkTest, FollowOffChildStaysIdle) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    setenv("QV_CURRENT_HOST", "algo-1", 1);
    setenv("QVP_OUTPUT_FILE_NAME", dir_.file("trace_%p").c_str(), 1);
    ASSERT_TRUE(p.configure(qvprof_test::SmallConfig("ignored")).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("before");
    p.annotator()->flush();  // a bucket in the parent's file before the fork
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      AnnotatePair("child");
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
      EXPECT_EQ(p.resume_profiling().code(), error::FAILED_PRECONDITION);
    });
    EXPECT_FALSE(fork_suspend);
    EXPECT_TRUE(p.is_active());
    EXPECT_EQ(TraceFiles(dir_.path(), true), std::vector<std::string>{Name(parent_) + ".tmp"});
    AnnotatePair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  ASSERT_EQ(TraceFiles(dir_.path(), true), std::vector<std::string>{Name(parent_)});
  EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"before", "after"}));
}

// With fork-follow the child records into its own file, named with its pid;
// records buffered in the parent before the fork are the parent's alone.
TEST_F(ProfilerForkTest, FollowOnChildRecordsItsOwnFile) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    ASSERT_TRUE(p.configure(FollowConfig()).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("before");  // still in the parent's current buffer at the fork
    ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_TRUE(p.is_active());
      EXPECT_EQ(p.trace_filename(), Name(getpid()));
      AnnotatePair("child");
    });  // the child's exit completes its file
    EXPECT_TRUE(p.is_active());
    AnnotatePair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  // Exactly the two files, each found by the pid in its name: the names sort
  // by pid as text, so the child's may come first (pid 10023 after 9990).
  const std::vector<std::string> files = TraceFiles(dir_.path());
  EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  for (const pid_t pid : {parent_, child_}) {
    EXPECT_NE(std::find(files.begin(), files.end(), Name(pid)), files.end())
        << "no trace file of pid " << pid << " in " << ::testing::PrintToString(files);
  }
  EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"before", "after"}));
  EXPECT_TRUE(TraceFileHolds(Name(child_), child_, {"child"}));
}

// A fork while inactive suspends and resumes nothing; the following child
// keeps its annotations buffered as the inactive parent does, and a start
// records them with its own, none of the parent's.
TEST_F(ProfilerForkTest, ForkWhileInactive) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    ASSERT_TRUE(p.configure(FollowConfig()).ok());
    AnnotatePair("pre");
    ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_FALSE(p.is_active());
      EXPECT_TRUE(TraceFiles(dir_.path()).empty());
      AnnotatePair("early");
      EXPECT_EQ(p.dropped_records(), 0u);
      ASSERT_TRUE(p.start_profiling().ok());
      AnnotatePair("child");
      ASSERT_TRUE(p.stop_profiling().ok());
    });
    EXPECT_FALSE(fork_suspend);
    EXPECT_FALSE(p.is_active());
    ASSERT_TRUE(p.start_profiling().ok());
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"pre"}));
  EXPECT_TRUE(TraceFileHolds(Name(child_), child_, {"early", "child"}));
}

// A child of a suspended trace cannot continue the parent's file; the
// parent resumes and completes it.
TEST_F(ProfilerForkTest, ForkWhileSuspended) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    ASSERT_TRUE(p.configure(FollowConfig()).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("a");
    ASSERT_TRUE(p.suspend_profiling().ok());
    AnnotatePair("b");
    ForkAndWait([&] {
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      EXPECT_EQ(p.resume_profiling().code(), error::FAILED_PRECONDITION);
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
    });
    EXPECT_TRUE(p.is_suspended());
    ASSERT_TRUE(p.resume_profiling().ok());
    AnnotatePair("c");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  ASSERT_EQ(TraceFiles(dir_.path()), std::vector<std::string>{Name(parent_)});
  EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"a", "b", "c"}));
}

// A followed child that never writes a bucket leaves no file: one that
// ends with _exit before its stop, and one that execs another program.
TEST_F(ProfilerForkTest, ChildWithoutABucketLeavesNoFile) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    ASSERT_TRUE(p.configure(FollowConfig()).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("before");
    ForkAndWait([&] {
      EXPECT_TRUE(p.is_active());
      AnnotatePair("lost with the child");
      _exit(0);
    });
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "exec child";
    AnnotatePair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  EXPECT_EQ(TraceFiles(dir_.path(), true), std::vector<std::string>{Name(parent_)});
  EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"before", "after"}));
}

// A following child ends with its last application thread, as it would
// without the profiler: its trace is complete and it exits with status 0,
// not kept alive by the profiler's threads. The child is forked from a
// thread other than the main one, which either returns (the child's only
// application thread ends) or starts another thread and ends first (the
// child ends when that one returns).
TEST_F(ProfilerForkTest, ChildEndsWithItsLastThread) {
  struct Case {
    const char* name;
    bool starts_another;
    std::vector<std::string> child_texts;
  } const cases[] = {
      {"forking thread returns", false, {"child"}},
      {"forking thread ends before a thread it started", true, {"child", "later"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RunScenario([&](QVProf& p) {
      ASSERT_TRUE(p.configure(FollowConfig()).ok());
      ASSERT_TRUE(p.start_profiling().ok());
      AnnotatePair("parent");
      pid_t pid = -1;
      fflush(nullptr);
      std::thread([&pid, &c] {
        pid = fork();
        if (pid != 0) return;
        g_skip_leak_check = true;
        AnnotatePair("child");
        if (!c.starts_another) return;
        pthread_t later;
        auto body = [](void*) -> void* {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          AnnotatePair("later");
          return nullptr;
        };
        if (pthread_create(&later, nullptr, body, nullptr) != 0) _exit(3);
        pthread_exit(nullptr);
      }).join();
      ASSERT_GT(pid, 0);
      child_ = pid;
      EXPECT_TRUE(qvprof_test::WaitForChild(pid, 60)) << "the child did not end by itself";
      EXPECT_TRUE(p.is_active());
      ASSERT_TRUE(p.stop_profiling().ok());
    }));
    EXPECT_TRUE(TraceFileHolds(Name(parent_), parent_, {"parent"}));
    EXPECT_TRUE(TraceFileHolds(Name(child_), child_, c.child_texts));
  }
}

// Private dirty memory of this process, in bytes.
uint64_t PrivateDirtyBytes() {
  const std::string text = qvprof_test::ReadFile("/proc/self/smaps_rollup");
  const size_t at = text.find("Private_Dirty:");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + 14)) * 1024;
}

// An idle following child copies none of the pool's buffers: its private
// dirty memory stays far below one buffer while its writer has nothing to
// write. The parent's own writer prepares its buffers again after the fork,
// which leaves the original pages to the first child alone; a second child
// forked from it shares them with it, so what the second child counts as
// private is what it wrote itself.
TEST_F(ProfilerForkTest, IdleFollowingChildCopiesNoBuffer) {
  constexpr uint64_t kBufferBytes = uint64_t{64} << 20;
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir_.file("trace_%p"), 4,
                                                     {{"EnableForkFollow", "1"},
                                                      {"BucketSizeMB", "64"}}))
                    .ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("parent");
    ForkAndWait([&] {
      AnnotatePair("first child");
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        AnnotatePair("second child");
        // The writer is idle from here on: a second of polling leaves it
        // ample time to prepare whatever it would.
        uint64_t most = 0;
        for (int i = 0; i < 50 && most < kBufferBytes / 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          most = std::max(most, PrivateDirtyBytes());
        }
        EXPECT_LT(most, kBufferBytes / 2);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "second child";
    });
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
}

// A child forked from an active parent keeps none of the pool's pages once
// the parent has prepared its buffers again: those writes copy the pages in
// the parent, and every original page mapped only in the child would count
// as the child's own. Its buffers hold no records, so the child gives their
// pages back, following the fork or idle alike.
TEST_F(ProfilerForkTest, ChildKeepsNoPoolPagesAfterTheParentPreparesAgain) {
  constexpr uint64_t kBufferBytes = uint64_t{64} << 20;
  for (const char* follow : {"1", "0"}) {
    auto scenario = [&](QVProf& p) {
      ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir_.file("trace_%p"), 4,
                                                       {{"EnableForkFollow", follow},
                                                        {"BucketSizeMB", "64"}}))
                      .ok());
      const uint64_t base = PrivateDirtyBytes();
      ASSERT_TRUE(p.start_profiling().ok());
      AnnotatePair("parent");
      // Bounded waits for the writer's preparation (the current buffer and
      // the next free one), before and after the fork.
      auto wait_for_private = [](uint64_t bytes) {
        for (int i = 0; i < 500 && PrivateDirtyBytes() < bytes; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      };
      wait_for_private(base + kBufferBytes * 3 / 2);
      const uint64_t prepared = PrivateDirtyBytes();
      int go[2];
      ASSERT_EQ(pipe(go), 0);
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        AnnotatePair("child");
        char c;
        struct pollfd pfd = {go[0], POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 30000), 1);
        EXPECT_EQ(read(go[0], &c, 1), 1);
        uint64_t most = 0;
        for (int i = 0; i < 10; ++i) {
          most = std::max(most, PrivateDirtyBytes());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LT(most, kBufferBytes / 2) << "EnableForkFollow " << follow;
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      ASSERT_GT(pid, 0);
      close(go[0]);
      child_ = pid;
      wait_for_private(prepared - kBufferBytes / 4);
      EXPECT_EQ(write(go[1], "g", 1), 1);
      close(go[1]);
      EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "EnableForkFollow " << follow;
      ASSERT_TRUE(p.stop_profiling().ok());
    };
    EXPECT_TRUE(RunScenario(scenario)) << "EnableForkFollow " << follow;
  }
}

// A child whose new trace cannot be opened is left cleanly inactive and
// exits normally; the parent goes on.
TEST_F(ProfilerForkTest, ChildResumeFailureLeavesItInactive) {
  ASSERT_TRUE(RunScenario([&](QVProf& p) {
    // The pattern's directory exists for the parent's pid only.
    ASSERT_EQ(mkdir(dir_.file(std::to_string(parent_)).c_str(), 0755), 0);
    ASSERT_TRUE(p.configure(FollowConfig("%p/trace")).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("a");
    ForkAndWait([&] {
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      EXPECT_FALSE(p.writer()->recording());
      AnnotatePair("child");
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
    });
    AnnotatePair("b");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  const std::string sub = dir_.file(std::to_string(parent_));
  ASSERT_EQ(TraceFiles(sub), std::vector<std::string>{sub + "/trace_0.qvpraw"});
  EXPECT_TRUE(TraceFileHolds(sub + "/trace_0.qvpraw", parent_, {"a", "b"}));
}

}  // namespace
}  // namespace qvprofiler
