// The fork protocol against the ways outside code meets it: native threads
// fork while a path of the scenario runs (a library that annotates under
// its own lock and holds that lock across fork, loaded before or after the
// profiler, or registering its handlers lazily; libraries loaded one by one
// between control calls; a thread formatting local times; the GPU collector
// on a CUPTI that holds its own lock across fork) and while another thread
// cycles the control operations. Every child follows the fork with a trace
// of its own, or, when its fork met a control operation in progress, is
// inert: it drops its annotations and refuses control calls. Nothing waits
// for ever: every child and every scenario has a bound.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvpcontrol.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/logging.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"
#ifdef QVP_HAVE_FAKE_CUPTI
#include "tests/fake_cupti/fake_cupti.h"
#endif

// One case only, LibrariesLoadedOneByOne, whose library copies are named
// libcopy*.so: the dynamic linker runs a library's initialisation under its
// own lock, which a dlopen of the library by another thread (the profiler
// looking for instrumented libraries) waits for. ThreadSanitizer does not
// see that lock. Without this line it reports, in that case: a read in
// hold_if_armed (libcopy10.so) called from update_tables, racing with the
// write of the library's static initialisation called from dlopen.
extern "C" const char* __tsan_default_suppressions() { return "race:libcopy\n"; }

namespace qvprofiler {
namespace {

using qvprof_test::Annotation;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kForksEach = 4;
// A sanitizer's runtime is not fork-safe: a thread that starts, ends or
// allocates at a fork (as the profiler's threads do inside a start or a
// stop, and a scenario's path may) can leave the child's copy of the
// runtime locked. There every fork is kept apart from the control cycles
// and from the path's steps; the plain build lets every other fork meet
// the control cycles, and every fork the path.
constexpr bool kEveryForkApart = true;
#else
constexpr int kForksEach = 10;
constexpr bool kEveryForkApart = false;
#endif
// ThreadSanitizer's runtime keeps the parent's threads registered in a
// forked child, and a thread the child starts on a stack the C library
// reclaimed from one of them ends the child ("dup thread"). There the
// children neither follow the fork nor start a trace.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildrenStartThreads = false;
#else
constexpr bool kChildrenStartThreads = true;
#endif
constexpr int kForkers = 2;
constexpr int kChildPairs = 200;
constexpr int kChildSeconds = 20;
constexpr int kScenarioSeconds = 90;
// The path and the control cycles keep in step with the forks: each fork
// lets the path thread run this many steps, and the control thread make
// this many cycles, from the moment it begins. So they run as the forks
// happen, and their work is bounded by the forks' however slow forks are
// (run without pause they would take ever more of the time where cores are
// scarce).
constexpr int kPathStepsPerFork = 8;
constexpr int kCyclesPerFork = 2;

// How a child ended: it followed the fork (trace of its own with its
// annotations), it was idle like its parent (stopped or suspended at the
// fork: its annotations wait in its buffers until it starts), or it was
// inert (nothing recorded, control refused).
enum ChildOutcome { kFollowed = 0, kFailed = 1, kInert = 2, kIdle = 3 };

std::string LibPath(const char* name) {
  return std::string(QVP_FIXTURE_LIB_DIR) + "/lib" + name + ".so";
}

struct ForkLockLib {
  void (*annotate)(int, const char*) = nullptr;
  void (*register_handlers)() = nullptr;
  bool Load(const char* name) {
    void* h = dlopen(LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    annotate = reinterpret_cast<void (*)(int, const char*)>(dlsym(h, "forklock_annotate"));
    register_handlers = reinterpret_cast<void (*)()>(dlsym(h, "forklock_register_handlers"));
    return annotate != nullptr && register_handlers != nullptr;
  }
};

struct Scenario {
  const char* name;
  ConfigMap extra = {};
  // Before the profiler exists; after its first start.
  std::function<void()> before_profiler = [] {};
  std::function<void()> after_start = [] {};
  // One step of the path thread, which runs kPathStepsPerFork of them as
  // each fork begins.
  std::function<void()> path = [] {};
  // Run once by every child, after its annotations (it must not hang).
  std::function<void()> in_child = [] {};
  // Whether a child that is idle like its parent starts a trace (loading
  // nothing: a start offers the table to the loaded libraries through the
  // dynamic linker, whose state a child forked during another thread's
  // dlopen inherits half changed).
  bool idle_child_starts = true;
};

// What a forked child does: annotates, runs the scenario's child step, and
// tells how it ended. A following child completes its trace and checks it.
ChildOutcome ChildBody(const Scenario& sc) {
  QVProf& c = QVProf::instance();
  const bool inert = process_inert();
  for (int i = 0; i < kChildPairs; ++i) c.annotate_end(c.annotate_begin("child"));
  LOG(INFO) << "child " << getpid() << " annotated";
  sc.in_child();
  auto fail = [](const std::string& why) {
    LOG(ERROR) << "child " << getpid() << ": " << why;
    return kFailed;
  };
  if (inert) {
    const bool refused = !c.stop_profiling().ok() && !c.start_profiling().ok();
    if (!refused) return fail("an inert child took a control call");
    if (inert_drops() < 2u * kChildPairs) return fail("annotations not counted as dropped");
    return kInert;
  }
  const bool idle = !c.is_active();
  if (idle && (!sc.idle_child_starts || !kChildrenStartThreads)) return kIdle;
  if (idle && !c.start_profiling().ok()) return fail("an idle child cannot start");
  const std::string name = c.trace_filename();
  Status s = c.stop_profiling();
  if (!s.ok()) return fail("stop failed: " + s.message());
  std::vector<Annotation> anns;
  ::testing::AssertionResult read = qvprof_test::ReadAnnotations(name, &anns);
  if (!read) return fail(read.message());
  size_t mine = 0;
  for (const Annotation& a : anns) {
    if (a.pid != static_cast<uint32_t>(getpid())) return fail("a record of another process");
  }
  for (const std::string& t : qvprof_test::BeginTexts(anns)) mine += t == "child" ? 1 : 0;
  if (mine < static_cast<size_t>(kChildPairs)) return fail("missing annotations");
  return idle ? kIdle : kFollowed;
}

void WaitFor(const std::atomic<int>& n, int want) {
  while (n.load() < want) std::this_thread::yield();
}

// Runs one scenario in a child process of its own; the outcomes of its
// forks land in `result` as "<followed or idle> <inert> <failed>".
void RunScenario(const Scenario& sc, const qvprof_test::TempDir& dir, const std::string& result) {
  sc.before_profiler();
  QVProf& p = QVProf::instance();
  ConfigMap extra = sc.extra;
  extra["EnableForkFollow"] = kChildrenStartThreads ? "1" : "0";
  ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 8, extra)).ok());
  ASSERT_TRUE(p.start_profiling().ok());
  sc.after_start();

  std::atomic<bool> done{false};
  std::atomic<int> started{0}, forkers_done{0};
  std::atomic<int> followed{0}, inert{0}, failed{0}, control_failures{0};
  auto count = [&](int code) {
    (code == kFollowed || code == kIdle ? followed : code == kInert ? inert : failed)
        .fetch_add(1);
  };
  // Threads start before the first fork and none ends while another
  // forks (a thread starting or ending at a fork upsets a sanitizer's
  // runtime in the child).
  // Every other fork is kept apart from the control cycles, so that some
  // forks surely meet none; the others fall where they fall.
  std::mutex cycle_mutex;
  // Forks begun so far, each adding to the path's and the control
  // thread's allowance; steps the path thread has begun.
  std::atomic<int> forks_begun{0};
  std::atomic<int> path_steps{0};
  auto allowed = [&](int done_so_far, int per_fork) {
    return done_so_far < forks_begun.load() * per_fork;
  };
  auto idle = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
  std::thread path([&] {
    started.fetch_add(1);
    for (int steps = 0; !done.load();) {
      if (!allowed(steps, kPathStepsPerFork)) {
        idle();
        continue;
      }
      std::unique_lock<std::mutex> apart(cycle_mutex, std::defer_lock);
      if (kEveryForkApart) apart.lock();
      path_steps.fetch_add(1);
      sc.path();
      ++steps;
    }
  });
  std::thread control([&] {
    started.fetch_add(1);
    for (int i = 0; !done.load();) {
      if (!allowed(i, kCyclesPerFork)) {
        idle();
        continue;
      }
      {
        std::lock_guard<std::mutex> cycle(cycle_mutex);
        const bool ok = (i % 2 == 0) ? p.stop_profiling().ok() && p.start_profiling().ok()
                                     : p.suspend_profiling().ok() && p.resume_profiling().ok();
        if (!ok) control_failures.fetch_add(1);
      }
      ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> forkers;
  for (int t = 0; t < kForkers; ++t) {
    forkers.emplace_back([&] {
      started.fetch_add(1);
      WaitFor(started, kForkers + 2);
      for (int i = 0; i < kForksEach; ++i) {
        std::unique_lock<std::mutex> apart(cycle_mutex, std::defer_lock);
        if (kEveryForkApart || i % 2 == 0) apart.lock();
        const int steps_before = path_steps.load();
        forks_begun.fetch_add(1);
        // Where the path may meet the fork, the fork waits (within a bound)
        // until the path thread is in a step.
        const auto path_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!kEveryForkApart && path_steps.load() == steps_before &&
               std::chrono::steady_clock::now() < path_deadline) {
          std::this_thread::yield();
        }
        const pid_t pid = fork();
        if (pid == 0) {
          std::set_terminate([] {
            void* frames[64];
            const int n = backtrace(frames, 64);
            backtrace_symbols_fd(frames, n, 2);
            _exit(9);
          });
          _exit(ChildBody(sc));
        }
        if (apart.owns_lock()) apart.unlock();
        int status = -1;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
        while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
          if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : kFailed;
        count(code);
      }
      forkers_done.fetch_add(1);
      WaitFor(forkers_done, kForkers);
    });
  }
  for (auto& t : forkers) t.join();
  done = true;
  path.join();
  control.join();
  EXPECT_EQ(control_failures.load(), 0);
  if (!p.is_active()) {
    EXPECT_TRUE(p.start_profiling().ok());
  }
  qvprof_test::AnnotatePair("after");
  EXPECT_TRUE(p.stop_profiling().ok());
  // The parent's traces are whole. A pair the path thread sets while the
  // control thread stops and starts has its begin in one file and its end
  // in the next: one at either end of a file.
  for (const std::string& f : qvprof_test::TraceFiles(dir.path(), true)) {
    std::vector<Annotation> anns;
    if (f.find("_" + std::to_string(getpid()) + "_") == std::string::npos) continue;
    EXPECT_TRUE(qvprof_test::ReadAnnotations(f, &anns)) << f;
    EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 2)) << f;
  }
  qvprof_test::WriteFile(result, std::to_string(followed.load()) + " " +
                                     std::to_string(inert.load()) + " " +
                                     std::to_string(failed.load()));
}

void Check(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  qvprof_test::TempDir dir;
  const std::string result = dir.file("result");
  ASSERT_TRUE(qvprof_test::RunInChild([&] { RunScenario(sc, dir, result); }, kScenarioSeconds))
      << sc.name;
  int followed = -1, inert = -1, failed = -1;
  ASSERT_EQ(sscanf(qvprof_test::ReadFile(result).c_str(), "%d %d %d", &followed, &inert, &failed),
            3);
  EXPECT_EQ(failed, 0) << sc.name;
  EXPECT_EQ(followed + inert, kForkers * kForksEach) << sc.name;
  // Most forks meet no control operation in progress.
  EXPECT_GT(followed, 0) << sc.name;
}

ForkLockLib& Lib() {
  static ForkLockLib lib;
  return lib;
}

TEST(ForkProtocolTest, LibraryAnnotatingUnderItsForkLockLoadedBeforeTheProfiler) {
  Scenario sc{"locks across fork, loaded before the profiler"};
  sc.before_profiler = [] { ASSERT_TRUE(Lib().Load("qvp_forklock")) << dlerror(); };
  sc.path = [] { Lib().annotate(20, "library"); };
  sc.in_child = [] { Lib().annotate(20, "library"); };
  Check(sc);
}

TEST(ForkProtocolTest, LibraryAnnotatingUnderItsForkLockLoadedAfterTheProfiler) {
  Scenario sc{"locks across fork, loaded after the profiler"};
  sc.after_start = [] { ASSERT_TRUE(Lib().Load("qvp_forklock")) << dlerror(); };
  sc.path = [] { Lib().annotate(20, "library"); };
  sc.in_child = [] { Lib().annotate(20, "library"); };
  Check(sc);
}

// The library registers its fork handlers only after the first start, and
// its table hooks (called by start and stop) take the lock its pre-fork
// handler takes.
TEST(ForkProtocolTest, LibraryRegisteringItsForkHandlersLazily) {
  Scenario sc{"registers its fork handlers lazily"};
  sc.before_profiler = [] { ASSERT_TRUE(Lib().Load("qvp_forklock_lazy")) << dlerror(); };
  sc.after_start = [] { Lib().register_handlers(); };
  sc.path = [] { Lib().annotate(20, "library"); };
  sc.in_child = [] { Lib().annotate(20, "library"); };
  Check(sc);
}

// Libraries loaded one by one while control calls and forks go on.
TEST(ForkProtocolTest, LibrariesLoadedOneByOne) {
  static qvprof_test::TempDir copies;
  static std::atomic<int> loaded{0};
  Scenario sc{"80 libraries loaded one by one"};
  sc.idle_child_starts = false;
  sc.before_profiler = [] {
    const std::string lib = qvprof_test::ReadFile(LibPath("qvp_instrumented"));
    ASSERT_FALSE(lib.empty());
    for (int i = 0; i < 80; ++i) {
      qvprof_test::WriteFile(copies.file("libcopy" + std::to_string(i) + ".so"), lib);
    }
  };
  sc.path = [] {
    const int i = loaded.load();
    if (i >= 80) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    const std::string path = copies.file("libcopy" + std::to_string(i) + ".so");
    EXPECT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    loaded.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Check(sc);
}

// A thread converts local times (holding the C library's time-zone lock
// off and on) while threads fork; the children log.
TEST(ForkProtocolTest, ThreadFormattingLocalTimes) {
  Scenario sc{"a thread in localtime_r"};
  sc.path = [] {
    for (int i = 0; i < 1000; ++i) {
      const time_t now = time(nullptr) + i;
      struct tm tm_buf;
      localtime_r(&now, &tm_buf);
    }
  };
  sc.in_child = [] { LOG(WARNING) << "a child logs a line"; };
  Check(sc);
}

#ifdef QVP_HAVE_FAKE_CUPTI
// GPU capture on the fake CUPTI, whose own locks are held across fork by
// its own handlers, while a thread makes driver API calls (the callback
// records under the fake's lock) and the control thread starts and stops
// CUPTI.
TEST(ForkProtocolTest, CuptiHoldingItsLockAcrossFork) {
  if (kEveryForkApart) {
    // The GPU collector's rotator converts CUPTI's buffers (allocating) on
    // its own schedule, which no test can keep apart from a fork.
    GTEST_SKIP() << "a sanitizer's runtime does not survive a fork while the rotator allocates";
  }
  Scenario sc{"CUPTI holding its lock across fork"};
  sc.extra = {{"EnableCuda", "1"}};
  sc.path = [] {
    for (int i = 0; i < 20; ++i) FAKE_CUPTI(fake_cupti_driver_call)(13, "cuLaunchKernel", 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  Check(sc);
}
#endif

// A child forked while another thread's control call is held inside an
// instrumented library (a transition in progress) is inert: its many
// annotations end at once, dropped and counted, and its control calls are
// refused.
TEST(ForkProtocolTest, ChildOfAForkDuringAHeldControlCallAnnotatesWithoutWaiting) {
  qvprof_test::TempDir dir;
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&] {
        void* h = dlopen(LibPath("qvp_instrumented").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto hold = reinterpret_cast<void (*)(int)>(dlsym(h, "qvpi_test_hold_next_update"));
        auto waiting = reinterpret_cast<int (*)()>(dlsym(h, "qvpi_test_update_waiting"));
        auto release = reinterpret_cast<void (*)()>(dlsym(h, "qvpi_test_release_update"));
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                         {{"EnableForkFollow", "1"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());
        hold(30000);
        std::thread stopper([&] { EXPECT_TRUE(p.stop_profiling().ok()); });
        while (!waiting()) std::this_thread::yield();
        std::thread forker([&] {
          const pid_t pid = fork();
          if (pid == 0) {
            QVProf& c = QVProf::instance();
            for (int i = 0; i < 200000; ++i) c.annotate_end(c.annotate_begin("child"));
            const bool ok = process_inert() && inert_drops() == 400000u &&
                            !c.start_profiling().ok() && !c.stop_profiling().ok();
            _exit(ok ? 0 : 1);
          }
          EXPECT_TRUE(qvprof_test::WaitForChild(pid, 60));
        });
        forker.join();
        release();
        stopper.join();
      },
      120));
  // Only the parent's trace: the inert child wrote nothing.
  EXPECT_EQ(qvprof_test::TraceFiles(dir.path(), true).size(), 1u);
}

}  // namespace
}  // namespace qvprofiler
