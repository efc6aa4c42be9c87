// The profiler's threads and the application's signal handlers: every
// thread the profiler starts (writer, perf workers, GPU rotator and time
// limiter, the last-thread watch of a following child) blocks the
// asynchronous signals from its start, the starting thread's own mask is
// left as it was, and a process-directed signal whose handler forks is
// therefore handled on the application's thread only: the program forks
// on, and ends, as it would without the profiler. Each scenario runs in its
// own child process.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef QVP_HAVE_FAKE_CUPTI
#include "tests/fake_cupti/fake_cupti.h"
#endif
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

// A forked child whose only thread is not the parent's main thread has no
// copy of the main thread's stack, which holds the test's objects: at the
// child's exit the leak checker would report them as leaked.
static bool g_skip_leak_check = false;
extern "C" int __lsan_is_turned_off() { return g_skip_leak_check ? 1 : 0; }

namespace qvprofiler {
namespace {

using qvprof_test::RunInChild;
using qvprof_test::TempDir;

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Signals the kernel sends to the thread that caused them, or that a thread
// raises on itself: a profiler thread must not block them.
uint64_t SynchronousSignals() {
  uint64_t m = 0;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) m |= Bit(sig);
  return m;
}

// The asynchronous signals a profiler thread must block: the classic ones
// but the synchronous ones and the two that cannot be blocked, and the
// real-time signals the C library leaves to applications.
uint64_t AsynchronousSignals() {
  uint64_t m = 0;
  for (int sig = 1; sig < 32; ++sig) m |= Bit(sig);
  m &= ~(SynchronousSignals() | Bit(SIGKILL) | Bit(SIGSTOP));
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) m |= Bit(sig);
  return m;
}

// The blocked-signal mask of thread tid of this process (its "SigBlk").
uint64_t BlockedSignals(pid_t tid) {
  const std::string status =
      qvprof_test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct NamedThread {
  pid_t tid;
  std::string name;
};

// The profiler's threads of this process: those named with the prefix "qvp".
std::vector<NamedThread> ProfilerThreads() {
  std::vector<NamedThread> out;
  for (const std::string& t : qvprof_test::ListDir("/proc/self/task")) {
    std::string comm = qvprof_test::ReadFile("/proc/self/task/" + t + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.compare(0, 3, "qvp") == 0) out.push_back({static_cast<pid_t>(std::stol(t)), comm});
  }
  return out;
}

// Every profiler thread blocks every asynchronous signal and no synchronous
// one; each name of `expected` is among them, as many times as it is listed
// there (within 10 s: some threads name themselves once they run).
::testing::AssertionResult ProfilerThreadMasksAreSound(const std::vector<std::string>& expected) {
  std::vector<NamedThread> threads;
  std::string missing_name;
  for (int i = 0; i < 10000; ++i) {
    threads = ProfilerThreads();
    missing_name.clear();
    for (const std::string& name : expected) {
      const auto want = std::count(expected.begin(), expected.end(), name);
      const auto have = std::count_if(threads.begin(), threads.end(),
                                      [&](const NamedThread& t) { return t.name == name; });
      if (have < want) missing_name = name;
    }
    if (missing_name.empty()) break;
    usleep(1000);
  }
  if (!missing_name.empty()) {
    return ::testing::AssertionFailure() << "too few threads named " << missing_name;
  }
  for (const NamedThread& t : threads) {
    // A thread just created still runs in the C library's start-up code,
    // which holds every signal blocked until it sets the thread's own mask:
    // while every signal is blocked, read again (bounded). Any other wrong
    // mask fails at once.
    uint64_t blocked = 0, missing = 0, wrong = 0;
    for (int i = 0; i < 5000; ++i) {
      blocked = BlockedSignals(t.tid);
      missing = AsynchronousSignals() & ~blocked;
      wrong = SynchronousSignals() & blocked;
      const bool starting_up = missing == 0 && wrong == SynchronousSignals();
      if (!starting_up) break;
      usleep(1000);
    }
    if (missing != 0 || wrong != 0) {
      return ::testing::AssertionFailure()
             << t.name << " (" << t.tid << ") blocks " << std::hex << blocked
             << ": asynchronous signals not blocked " << missing
             << ", synchronous signals blocked " << wrong;
    }
  }
  return ::testing::AssertionSuccess();
}

// The writer, the perf worker (where perf events can be opened) and, with
// the fake CUPTI, the GPU rotator and time limiter block the asynchronous
// signals; the thread that started them keeps its own mask, and they keep
// theirs across a suspend and resume (which start them again).
TEST(ProfilerSignalsTest, ProfilerThreadsBlockAsynchronousSignals) {
  std::string no_perf;
  const bool perf = qvprof_test::PerfEventsAvailable(&no_perf);
  if (!perf) std::cout << "no perf worker: " << no_perf << std::endl;
  TempDir dir;
  EXPECT_TRUE(RunInChild(
      [&] {
        std::vector<std::string> expected = {"qvp-writer"};
        ConfigMap core = {{"EnablePerf", perf ? "1" : "0"}, {"EnableCuda", "0"}};
#ifdef QVP_HAVE_FAKE_CUPTI
        fake_cupti::ScopedReset reset;
        // The time limiter runs only with a capture limit.
        setenv("QVP_CAPTURE_LIMIT_SECONDS", "600", 1);
        core["EnableCuda"] = "1";
        // The rotator and the time limiter.
        expected.push_back("qvp-cuda");
        expected.push_back("qvp-cuda");
#endif
        if (perf) expected.push_back("qvp-perf");
        SectionedConfig config = qvprof_test::SmallConfig(dir.file("trace_%p"), 6, core);
        if (perf) config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting(1000000)}};
        // The starting thread blocks a signal of its own beforehand, which
        // it keeps; everything else stays deliverable to it.
        sigset_t mine;
        sigemptyset(&mine);
        sigaddset(&mine, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mine, nullptr), 0);
        const uint64_t before = BlockedSignals(CurrentTid());
        ASSERT_EQ(before & Bit(SIGUSR2), Bit(SIGUSR2));

        QVProf& p = QVProf::instance();
        Status s = p.configure(config);
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_TRUE(p.start_profiling().ok());
        EXPECT_TRUE(ProfilerThreadMasksAreSound(expected)) << "after start";
        EXPECT_EQ(BlockedSignals(CurrentTid()), before);
        ASSERT_TRUE(p.suspend_profiling().ok());
        ASSERT_TRUE(p.resume_profiling().ok());
        EXPECT_TRUE(ProfilerThreadMasksAreSound(expected)) << "after resume";
        EXPECT_EQ(BlockedSignals(CurrentTid()), before);
        ASSERT_TRUE(p.stop_profiling().ok());
      },
      60));
}

// A following child whose forking thread ends before a thread it started:
// the thread that watches for the end of its last application thread
// blocks the asynchronous signals too (the child's own threads are
// checked from that later thread, which then leaves with the result).
TEST(ProfilerSignalsTest, LastThreadWatchBlocksAsynchronousSignals) {
  TempDir dir;
  EXPECT_TRUE(RunInChild(
      [&] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                         {{"EnableForkFollow", "1"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());
        pid_t pid = -1;
        fflush(nullptr);
        std::thread([&pid] {
          pid = fork();
          if (pid != 0) return;
          g_skip_leak_check = true;
          pthread_t later;
          auto body = [](void*) -> void* {
            // The watch starts once the forking thread has ended.
            const ::testing::AssertionResult sound =
                ProfilerThreadMasksAreSound({"qvp-writer", "qvp-lastthread"});
            if (!sound) fprintf(stderr, "following child: %s\n", sound.message());
            _exit(sound ? 0 : 1);
          };
          if (pthread_create(&later, nullptr, body, nullptr) != 0) _exit(3);
          pthread_exit(nullptr);
        }).join();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "following child";
        ASSERT_TRUE(p.stop_profiling().ok());
      },
      60));
}

// A temporary directory in memory where there is one: every fork closes
// the trace file with fsync, which a loaded disk can make take seconds.
std::unique_ptr<TempDir> MemoryTempDir() {
  const char* old = getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  std::unique_ptr<TempDir> dir(new TempDir());
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return dir;
}

// Under a sanitizer every fork copies a much larger address space; on a
// loaded machine a few of them then take seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 4;
constexpr int kForksPerRound = 3;
#else
constexpr int kRounds = 10;
constexpr int kForksPerRound = 5;
#endif
volatile sig_atomic_t g_fork_target = 0;
volatile sig_atomic_t g_forks = 0;
volatile sig_atomic_t g_failed_forks = 0;
volatile sig_atomic_t g_foreign_runs = 0;  // on another thread than the main one
pid_t g_main_tid = 0;

// Forks from the handler until the count reaches the target; the child
// leaves at once. A fork with the profiler's fork handlers may take longer
// than the timer's interval, and the handler then runs again at once: once
// at the target it forks no more, so that the main thread gets on.
void ForkOnAlarm(int) {
  const int saved = errno;
  if (CurrentTid() != g_main_tid) g_foreign_runs = g_foreign_runs + 1;
  if (g_forks < g_fork_target) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) {
      g_failed_forks = g_failed_forks + 1;
    } else {
      g_forks = g_forks + 1;
    }
  }
  errno = saved;
}

// A program whose interval timer's SIGALRM handler forks while profiling,
// with fork-follow off and on, and which restarts profiling between rounds
// of forks (so the profiler's threads are started outside the handler
// too). SIGALRM is process-directed: handled on the writer's thread, the
// handler's fork would wait in the pre-fork handler for the main thread's
// fork, which waits for the writer's thread to end. Here the handler runs
// on the main thread only, every fork completes, every child exits with
// status 0 and every trace is whole.
TEST(ProfilerSignalsTest, TimerSignalHandlerForksWhileProfiling) {
  std::string no_perf;
  const bool perf = qvprof_test::PerfEventsAvailable(&no_perf);
  if (!perf) std::cout << "CPU sampling left off: " << no_perf << std::endl;
  for (const char* follow : {"0", "1"}) {
    SCOPED_TRACE(std::string("EnableForkFollow ") + follow);
    const std::unique_ptr<TempDir> memory_dir = MemoryTempDir();
    const TempDir& dir = *memory_dir;
    EXPECT_TRUE(RunInChild(
        [&] {
          g_main_tid = CurrentTid();
          SectionedConfig config = qvprof_test::SmallConfig(
              dir.file("trace_%p"), 6,
              {{"EnableForkFollow", follow}, {"EnablePerf", perf ? "1" : "0"}});
          if (perf) config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting(1000000)}};
          QVProf& p = QVProf::instance();
          Status s = p.configure(config);
          ASSERT_TRUE(s.ok()) << s.message();
          ASSERT_TRUE(p.start_profiling().ok());
          qvprof_test::AnnotatePair("before");

          struct sigaction sa {};
          sa.sa_handler = ForkOnAlarm;
          sa.sa_flags = SA_RESTART;
          sigemptyset(&sa.sa_mask);
          int reaped = 0, bad_exits = 0;
          auto reap = [&](int options) {
            int status = 0;
            while (waitpid(-1, &status, options) > 0) {
              ++reaped;
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad_exits;
            }
          };
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
          for (int round = 0; round < kRounds; ++round) {
            // While the timer runs this thread makes no profiler call and
            // takes no lock a fork waits for: it only reaps and sleeps.
            g_fork_target = (round + 1) * kForksPerRound;
            ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
            itimerval timer{{0, 500}, {0, 500}};
            ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
            while (g_forks < g_fork_target && std::chrono::steady_clock::now() < deadline) {
              reap(WNOHANG);
              usleep(1000);
            }
            itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            signal(SIGALRM, SIG_IGN);  // a pending one is discarded
            ASSERT_EQ(g_forks, g_fork_target) << "round " << round << " did not end in time";
            // A new trace: its threads are started here, outside the handler.
            ASSERT_TRUE(p.stop_profiling().ok());
            ASSERT_TRUE(p.start_profiling().ok());
          }
          reap(0);
          EXPECT_EQ(g_failed_forks, 0);
          EXPECT_EQ(g_foreign_runs, 0) << "the handler ran on another thread than the main one";
          EXPECT_EQ(reaped, g_forks);
          EXPECT_EQ(bad_exits, 0);

          qvprof_test::AnnotatePair("after");
          ASSERT_TRUE(p.stop_profiling().ok());
          // One complete trace per start; the first holds "before", the
          // last "after".
          const std::string prefix = dir.file("trace_" + std::to_string(getpid()) + "_");
          std::vector<std::string> texts;
          int files = 0;
          for (const std::string& f : qvprof_test::TraceFiles(dir.path())) {
            if (f.compare(0, prefix.size(), prefix) != 0) continue;
            ++files;
            std::vector<qvprof_test::Annotation> anns;
            ASSERT_TRUE(qvprof_test::ReadAnnotations(f, &anns));
            for (const std::string& t : qvprof_test::BeginTexts(anns)) texts.push_back(t);
          }
          EXPECT_EQ(files, kRounds + 1);
          std::sort(texts.begin(), texts.end());
          EXPECT_EQ(texts, (std::vector<std::string>{"after", "before"}));
        },
        60));
  }
}

// What the alarm handler below does while the main thread annotates through
// the instrumentation table: annotate through it too, or fork (the child
// annotates and leaves).
volatile sig_atomic_t g_handler_forks = 0;
volatile sig_atomic_t g_handler_runs = 0;
volatile sig_atomic_t g_handler_target = 0;
volatile sig_atomic_t g_handler_failures = 0;

// Acts until the target is reached, then does nothing: a handler that takes
// longer than the timer's interval runs again at once, and the main thread
// must get on.
void AnnotateOrForkOnAlarm(int) {
  if (g_handler_runs >= g_handler_target) return;
  const int saved = errno;
  g_handler_runs = g_handler_runs + 1;
  if (g_handler_forks) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 100; ++i) {
        instrumentation_funcs.annotation_end_fptr(
            instrumentation_funcs.annotation_start_fptr("child", 5));
      }
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      g_handler_failures = g_handler_failures + 1;
    }
  } else {
    instrumentation_funcs.annotation_end_fptr(
        instrumentation_funcs.annotation_start_fptr("handler", 7));
  }
  errno = saved;
}

// A timer's SIGALRM handler annotates, or forks, while the thread it
// interrupted is inside an annotation through the instrumentation table
// (holding its record helper's lock): nothing waits for ever. A nested
// annotation is dropped, counted, and reported by stop.
TEST(ProfilerSignalsTest, HandlerAnnotatesOrForksInsideAnAnnotation) {
  for (const bool forks : {false, true}) {
    SCOPED_TRACE(forks ? "the handler forks" : "the handler annotates");
    const std::unique_ptr<TempDir> memory_dir = MemoryTempDir();
    const TempDir& dir = *memory_dir;
    EXPECT_TRUE(RunInChild(
        [&] {
          QVProf& p = QVProf::instance();
          ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 6,
                                                           {{"EnableForkFollow", "1"}}))
                          .ok());
          ASSERT_TRUE(p.start_profiling().ok());
          g_handler_forks = forks ? 1 : 0;
          g_handler_runs = 0;
          const int wanted = forks ? 20 : 2000;
          g_handler_target = wanted;
          struct sigaction sa {};
          sa.sa_handler = AnnotateOrForkOnAlarm;
          sa.sa_flags = SA_RESTART;
          sigemptyset(&sa.sa_mask);
          ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
          itimerval timer{{0, 300}, {0, 300}};
          ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          // Paced, so that the trace stays small enough to read back in
          // time however slowly the signals come.
          while (g_handler_runs < wanted && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < 10; ++i) {
              instrumentation_funcs.annotation_end_fptr(
                  instrumentation_funcs.annotation_start_fptr("main", 4));
            }
            usleep(100);
          }
          itimerval off{};
          setitimer(ITIMER_REAL, &off, nullptr);
          signal(SIGALRM, SIG_IGN);
          EXPECT_GE(g_handler_runs, wanted);
          EXPECT_EQ(g_handler_failures, 0);
          const Status s = p.stop_profiling();
          if (!s.ok()) {
            EXPECT_NE(s.message().find("annotations made from signal handlers inside "
                                       "annotations of the same thread were dropped"),
                      std::string::npos)
                << s.message();
          }
          std::vector<qvprof_test::Annotation> anns;
          ASSERT_TRUE(qvprof_test::ReadAnnotations(
              qvprof_test::PidTraceFile(dir.path(), static_cast<uint64_t>(getpid())), &anns));
          EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0));
        },
        60));
  }
}

}  // namespace
}  // namespace qvprofiler
