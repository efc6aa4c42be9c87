// The profiler across fork: with fork-follow on and off, while active,
// inactive and suspended, and a child whose new trace cannot be started.
// Each scenario runs in its own child process, which forks again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfilewriter.h"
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
using qvprof_test::TraceFiles;

void Pair(const char* text) {
  QVProf::instance().annotate_end(QVProf::instance().annotate_begin(text));
}

// Forks; the child runs body and leaves through exit() (so the profiler is
// destroyed as at any process exit) with 1 when a check failed. Returns the
// child's pid after it ended with status 0; fails the test otherwise.
pid_t ForkAndWait(const std::function<void()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "forked child timed out";
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return pid;
}

std::vector<std::string> BeginTexts(const std::vector<Annotation>& all) {
  std::vector<std::string> out;
  for (const auto& a : qvprof_test::OfType(all, annotations::BEGIN)) out.push_back(a.text);
  return out;
}

// The scenario runs in a child process: it saves its pids for the checks
// made afterwards in the test process.
void SavePids(const TempDir& dir, pid_t parent, pid_t child) {
  qvprof_test::WriteFile(dir.file("pids"), std::to_string(parent) + " " + std::to_string(child));
}
void LoadPids(const TempDir& dir, pid_t* parent, pid_t* child) {
  const std::string text = qvprof_test::ReadFile(dir.file("pids"));
  ASSERT_FALSE(text.empty());
  *parent = std::stoi(text);
  *child = std::stoi(text.substr(text.find(' ') + 1));
}

std::string Name(const TempDir& dir, pid_t pid) {
  return dir.file("trace_" + std::to_string(pid) + "_0.qvpraw");
}

// Checks one finished file: its BEGIN texts, every record from `pid`, every
// begin with its end.
void ExpectFile(const std::string& path, pid_t pid, const std::vector<std::string>& texts) {
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(path, &anns));
  EXPECT_EQ(BeginTexts(anns), texts) << path;
  for (const auto& a : anns) EXPECT_EQ(a.pid, static_cast<uint32_t>(pid)) << path;
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns)) << path;
}

// Without fork-follow the child is inactive, records nothing, and neither
// its stop nor its exit touches the parent's (hosted, still ".tmp") file.
TEST(ProfilerForkTest, FollowOffChildStaysIdle) {
  TempDir dir;
  pid_t parent = 0, child = 0;
  ASSERT_TRUE(RunInChild([&] {
    parent = getpid();
    setenv("QV_CURRENT_HOST", "algo-1", 1);
    setenv("QVP_OUTPUT_FILE_NAME", dir.file("trace_%p").c_str(), 1);
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(SmallConfig("ignored")).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    Pair("before");
    p.annotator()->flush();  // a bucket in the parent's file before the fork
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child = ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      Pair("child");
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
      EXPECT_EQ(p.resume_profiling().code(), error::FAILED_PRECONDITION);
    });
    EXPECT_FALSE(fork_suspend);
    EXPECT_TRUE(p.is_active());
    EXPECT_EQ(TraceFiles(dir.path(), true), std::vector<std::string>{Name(dir, parent) + ".tmp"});
    Pair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
    SavePids(dir, parent, child);
  }));
  LoadPids(dir, &parent, &child);
  ASSERT_EQ(TraceFiles(dir.path(), true), std::vector<std::string>{Name(dir, parent)});
  ExpectFile(Name(dir, parent), parent, {"before", "after"});
}

// With fork-follow the child records into its own file, named with its pid;
// records buffered in the parent before the fork are the parent's alone.
TEST(ProfilerForkTest, FollowOnChildRecordsItsOwnFile) {
  TempDir dir;
  pid_t parent = 0, child = 0;
  ASSERT_TRUE(RunInChild([&] {
    parent = getpid();
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(
        p.configure(SmallConfig(dir.file("trace_%p"), 4, {{"EnableForkFollow", "1"}})).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    Pair("before");  // still in the parent's current buffer at the fork
    child = ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_TRUE(p.is_active());
      EXPECT_EQ(p.trace_filename(), Name(dir, getpid()));
      Pair("child");
    });  // the child's exit completes its file
    EXPECT_TRUE(p.is_active());
    Pair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
    SavePids(dir, parent, child);
  }));
  LoadPids(dir, &parent, &child);
  EXPECT_EQ(TraceFiles(dir.path()),
            (std::vector<std::string>{Name(dir, parent), Name(dir, child)}));
  ExpectFile(Name(dir, parent), parent, {"before", "after"});
  ExpectFile(Name(dir, child), child, {"child"});
}

// A fork while inactive suspends and resumes nothing; a child that starts
// later records only its own annotations.
TEST(ProfilerForkTest, ForkWhileInactive) {
  TempDir dir;
  pid_t parent = 0, child = 0;
  ASSERT_TRUE(RunInChild([&] {
    parent = getpid();
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(
        p.configure(SmallConfig(dir.file("trace_%p"), 4, {{"EnableForkFollow", "1"}})).ok());
    Pair("pre");
    child = ForkAndWait([&] {
      EXPECT_FALSE(fork_suspend);
      EXPECT_FALSE(p.is_active());
      EXPECT_TRUE(TraceFiles(dir.path()).empty());
      ASSERT_TRUE(p.start_profiling().ok());
      Pair("child");
      ASSERT_TRUE(p.stop_profiling().ok());
    });
    EXPECT_FALSE(fork_suspend);
    EXPECT_FALSE(p.is_active());
    ASSERT_TRUE(p.start_profiling().ok());
    ASSERT_TRUE(p.stop_profiling().ok());
    SavePids(dir, parent, child);
  }));
  LoadPids(dir, &parent, &child);
  ExpectFile(Name(dir, parent), parent, {"pre"});
  ExpectFile(Name(dir, child), child, {"child"});
}

// A child of a suspended trace cannot continue the parent's file; the
// parent resumes and completes it.
TEST(ProfilerForkTest, ForkWhileSuspended) {
  TempDir dir;
  pid_t parent = 0, child = 0;
  ASSERT_TRUE(RunInChild([&] {
    parent = getpid();
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(
        p.configure(SmallConfig(dir.file("trace_%p"), 4, {{"EnableForkFollow", "1"}})).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    Pair("a");
    ASSERT_TRUE(p.suspend_profiling().ok());
    Pair("b");
    child = ForkAndWait([&] {
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      EXPECT_EQ(p.resume_profiling().code(), error::FAILED_PRECONDITION);
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
    });
    EXPECT_TRUE(p.is_suspended());
    ASSERT_TRUE(p.resume_profiling().ok());
    Pair("c");
    ASSERT_TRUE(p.stop_profiling().ok());
    SavePids(dir, parent, child);
  }));
  LoadPids(dir, &parent, &child);
  ASSERT_EQ(TraceFiles(dir.path()), std::vector<std::string>{Name(dir, parent)});
  ExpectFile(Name(dir, parent), parent, {"a", "b", "c"});
}

// A child whose new trace cannot be opened is left cleanly inactive and
// exits normally; the parent goes on.
TEST(ProfilerForkTest, ChildResumeFailureLeavesItInactive) {
  TempDir dir;
  pid_t parent = 0, child = 0;
  ASSERT_TRUE(RunInChild([&] {
    parent = getpid();
    // The pattern's directory exists for the parent's pid only.
    ASSERT_EQ(mkdir(dir.file(std::to_string(parent)).c_str(), 0755), 0);
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(
        p.configure(SmallConfig(dir.file("%p/trace"), 4, {{"EnableForkFollow", "1"}})).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    Pair("a");
    child = ForkAndWait([&] {
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      EXPECT_FALSE(p.writer()->recording());
      Pair("child");
      EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
    });
    Pair("b");
    ASSERT_TRUE(p.stop_profiling().ok());
    SavePids(dir, parent, child);
  }));
  LoadPids(dir, &parent, &child);
  const std::string sub = dir.file(std::to_string(parent));
  ASSERT_EQ(TraceFiles(sub), std::vector<std::string>{sub + "/trace_0.qvpraw"});
  ExpectFile(sub + "/trace_0.qvpraw", parent, {"a", "b"});
}

}  // namespace
}  // namespace qvprofiler
