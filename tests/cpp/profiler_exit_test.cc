// Process exit while other threads fork and drive the profiler: the exit
// completes the trace and the process ends with status 0, forks made during
// the exit-time stop do not wait for it, and a child forked then records
// nothing. Each scenario runs in its own child process, which exits. Not
// run under ThreadSanitizer: its runtime hangs children forked while other
// threads allocate, and at exit while threads fork.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

// Only in a scenario's process: its threads still run when it exits (that
// is what the scenarios test), what they use lives as long as the process,
// and the leak check at exit would report it (e.g. the objects a thread
// detached into a control call holds). The test program's own process is
// checked.
static bool g_skip_leak_check = false;
extern "C" int __lsan_is_turned_off() { return g_skip_leak_check ? 1 : 0; }

namespace qvprofiler {
namespace {

constexpr int kForkers = 4;
// Forks each forking thread makes once the process exits (from an exit
// handler that runs before the exit-time stop), and the cycles the driving
// thread makes then: enough to go on through the exit-time stop, and
// bounded, so that the exit does not wait on ever more forks where cores
// are scarce.
constexpr int kForksAtExit = 10;
constexpr int kCyclesAtExit = 25;
// Before the exit: the driving thread's cycles at most (the main thread
// exits as soon as the first fork is made).
constexpr int kCyclesBeforeExit = 1000;

// Native threads that fork once at the start and a round of kForksAtExit
// more when the process exits, then wait; each child leaves at once. Every
// forker runs before the first fork.
struct Forkers {
  std::atomic<int> started{0};
  std::atomic<int> forks{0};
  std::mutex mu;
  std::condition_variable cv;
  int granted = 1;  // forks each forker may make
};
// Never destroyed: the forkers run until the process ends.
Forkers* g_forkers = nullptr;
std::atomic<bool> g_exiting{false};

void StartForkers() {
  Forkers* f = g_forkers = new Forkers;
  for (int t = 0; t < kForkers; ++t) {
    std::thread([f] {
      f->started.fetch_add(1);
      while (f->started.load() < kForkers) std::this_thread::yield();
      for (int made = 0;; ++made) {
        {
          std::unique_lock<std::mutex> lock(f->mu);
          f->cv.wait(lock, [&] { return made < f->granted; });
        }
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0) continue;
        f->forks.fetch_add(1);
        int status = 0;
        waitpid(pid, &status, 0);
      }
    }).detach();
  }
  while (f->started.load() < kForkers) std::this_thread::yield();
}

// Registered after the profiler exists: runs before its exit-time stop.
void AtExit() {
  g_exiting.store(true);
  std::lock_guard<std::mutex> lock(g_forkers->mu);
  g_forkers->granted += kForksAtExit;
  g_forkers->cv.notify_all();
}

// The process returns from its work (exit) while native threads fork and,
// per case, another thread cycles stop/start or suspend/resume.
// The C library aborted such an exit when the fork handlers waited for the
// exit-time stop ("array index 0 not less than array length 0"): every run
// must end with status 0 and leave a whole trace.
TEST(ProfilerExitTest, ExitWhileThreadsForkAndDriveTheProfiler) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator is not fork-safe: a following child allocates
  // as it resumes, and hangs when the fork came while another thread (a
  // writer just started, the exit's destructors) held the allocator's lock.
  // Under it the children are not followed; the plain build covers both.
  constexpr int kRuns = 3;
  const bool follow_ok = false;
#else
  constexpr int kRuns = 5;
  const bool follow_ok = true;
#endif
  enum Driver { kNone, kStopStart, kSuspendResume };
  struct Case {
    const char* name;
    Driver driver;
    const char* follow;
  } const cases[] = {
      {"forks only, children followed", kNone, "1"},
      {"stop/start cycling, children followed", kStopStart, "1"},
      {"suspend/resume cycling, children not followed", kSuspendResume, "0"},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      qvprof_test::TempDir dir;
      auto scenario = [&] {
        g_skip_leak_check = true;
        QVProf& p = QVProf::instance();
        const char* follow = follow_ok ? c.follow : "0";
        ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                         {{"EnableForkFollow", follow}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());
        qvprof_test::AnnotatePair("before");
        StartForkers();
        atexit(AtExit);
        if (c.driver != kNone) {
          const Driver d = c.driver;
          // Cycles until the exit, then a bounded number more (refused
          // once the exit-time stop has begun), then stays until the end.
          std::thread([d] {
            QVProf& q = QVProf::instance();
            int left_at_exit = kCyclesAtExit;
            for (int i = 0; i < kCyclesBeforeExit && left_at_exit > 0; ++i) {
              if (g_exiting.load()) --left_at_exit;
              if (d == kStopStart) {
                q.stop_profiling();
                q.start_profiling();
              } else {
                q.suspend_profiling();
                q.resume_profiling();
              }
            }
            for (;;) pause();
          }).detach();
        }
        while (g_forkers->forks.load() < 1) std::this_thread::yield();
        qvprof_test::WriteFile(dir.file("pid"), std::to_string(getpid()));
        // Returning exits the process with the threads still going.
      };
      ASSERT_TRUE(qvprof_test::RunInChild(scenario, 60)) << "the process did not exit cleanly";
      // Every trace file the process completed is whole.
      const std::string pid = qvprof_test::ReadFile(dir.file("pid"));
      ASSERT_FALSE(pid.empty());
      size_t files = 0;
      for (const std::string& f : qvprof_test::TraceFiles(dir.path(), true)) {
        if (f.find("trace_" + pid) == std::string::npos) continue;
        ++files;
        std::vector<qvprof_test::Annotation> anns;
        EXPECT_TRUE(qvprof_test::ReadAnnotations(f, &anns)) << f;
        EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0)) << f;
      }
      EXPECT_GT(files, 0u);
    }
  }
}

// The instrumented fixture library's test controls.
struct Instrumented {
  void (*hold_next_update)(int);
  int (*update_waiting)();
  void (*release_update)();
  uint64_t (*begin)(const char*);

  bool Load() {
    const std::string path = std::string(QVP_FIXTURE_LIB_DIR) + "/libqvp_instrumented.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    hold_next_update = reinterpret_cast<void (*)(int)>(dlsym(h, "qvpi_test_hold_next_update"));
    update_waiting = reinterpret_cast<int (*)()>(dlsym(h, "qvpi_test_update_waiting"));
    release_update = reinterpret_cast<void (*)()>(dlsym(h, "qvpi_test_release_update"));
    begin = reinterpret_cast<uint64_t (*)(const char*)>(dlsym(h, "qvpi_test_begin"));
    return hold_next_update && update_waiting && release_update && begin;
  }
};

std::atomic<bool> g_exit_handlers_running{false};
void NoteExit() { g_exit_handlers_running.store(true); }

// A stop of another thread is held inside the library's table update (a
// transition in progress) when the process exits: the exit-time destruction
// waits for it. A thread forks meanwhile. The fork must not wait for the
// stop (it returns while the stop is still held), and the child forked during the exit
// records nothing and takes no control call.
TEST(ProfilerExitTest, ForkDuringTheExitTimeStopDoesNotWaitForIt) {
  qvprof_test::TempDir dir;
  const std::string result = dir.file("result");
  auto scenario = [&] {
    g_skip_leak_check = true;
    static Instrumented lib;
    ASSERT_TRUE(lib.Load()) << dlerror();
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(
        p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4, {{"EnableForkFollow", "1"}}))
            .ok());
    ASSERT_TRUE(p.start_profiling().ok());
    qvprof_test::AnnotatePair("before");
    // Runs before the profiler's destruction: registered after it.
    atexit(NoteExit);
    lib.hold_next_update(20000);
    std::thread([] { QVProf::instance().stop_profiling(); }).detach();
    while (!lib.update_waiting()) std::this_thread::yield();
    std::thread([result] {
      while (!g_exit_handlers_running.load()) std::this_thread::yield();
      const pid_t pid = fork();
      if (pid == 0) {
        // Dropped (the trace files below show it), without waiting.
        lib.begin("grandchild");
        const bool started = QVProf::instance().start_profiling().ok();
        qvprof_test::WriteFile(result + ".child", started ? "started" : "refused");
        _exit(0);
      }
      int status = -1;
      if (pid > 0) waitpid(pid, &status, 0);
      // Still held: the fork went through while the stop held the
      // control lock. The result is written before the release, which
      // lets the exit go on.
      const bool held = lib.update_waiting() != 0;
      qvprof_test::WriteFile(result,
                             std::string(held ? "held " : "not held ") + std::to_string(status));
      lib.release_update();
    }).detach();
    // Returning exits the process.
  };
  ASSERT_TRUE(qvprof_test::RunInChild(scenario, 90));
  EXPECT_EQ(qvprof_test::ReadFile(result), "held 0");
  EXPECT_EQ(qvprof_test::ReadFile(result + ".child"), "refused");
  std::vector<std::string> files = qvprof_test::TraceFiles(dir.path(), true);
  ASSERT_EQ(files.size(), 1u);
  std::vector<qvprof_test::Annotation> anns;
  ASSERT_TRUE(qvprof_test::ReadAnnotations(files[0], &anns));
  EXPECT_EQ(qvprof_test::BeginTexts(anns), std::vector<std::string>{"before"});
}

void ExitFromSignal(int) { exit(0); }

// Whether thread tid of this process is blocked in a futex wait (a
// condition variable's).
bool InFutexWait(pid_t tid) {
  const std::string text =
      qvprof_test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return !text.empty() && atol(text.c_str()) == SYS_futex;
}

// A signal handler calls exit() on a thread that is inside a stop (held in
// the library's table update): the exit-time destruction does not wait for
// the operation of its own thread, which can never end, and the process
// exits at once, also when another thread waits to make a control call
// behind the stop (the process exited only once that wait ended, never).
TEST(ProfilerExitTest, ExitInsideAControlCallOfTheSameThread) {
  for (const bool waiter : {false, true}) {
    SCOPED_TRACE(waiter ? "another thread waits for the stop" : "alone");
    qvprof_test::TempDir dir;
    auto scenario = [&] {
      g_skip_leak_check = true;
      static Instrumented lib;
      ASSERT_TRUE(lib.Load()) << dlerror();
      QVProf& p = QVProf::instance();
      ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4)).ok());
      ASSERT_TRUE(p.start_profiling().ok());
      signal(SIGUSR1, ExitFromSignal);
      lib.hold_next_update(60000);
      const pthread_t self = pthread_self();
      std::thread([self, waiter] {
        while (!lib.update_waiting()) std::this_thread::yield();
        if (waiter) {
          std::atomic<pid_t> tid{0};
          std::thread([&tid] {
            tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            QVProf::instance().start_profiling();
          }).detach();
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while ((tid.load() == 0 || !InFutexWait(tid.load())) &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (tid.load() == 0 || !InFutexWait(tid.load())) _exit(5);
        }
        pthread_kill(self, SIGUSR1);
      }).detach();
      p.stop_profiling();  // the handler exits inside it
      ADD_FAILURE() << "the stop returned";
    };
    std::string err;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(scenario, &err, 30)) << err;
    EXPECT_NE(err.find("The process exits inside a profiler operation of the exiting thread"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace qvprofiler
