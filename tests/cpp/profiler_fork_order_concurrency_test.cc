// A library loaded after the profiler whose fork prepare handler takes the
// library's own lock, which the control operations also take when they
// call into it: the fake CUPTI, loaded late, with GPU capture on. Native
// threads fork as each operation begins while the main thread cycles
// start/stop and suspend/resume: nothing hangs and every operation succeeds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

constexpr int kForkers = 4;
// A sanitizer's runtime is not fork-safe: a thread that starts, ends or
// allocates at a fork (as the profiler's and CUPTI's threads do inside
// control operations) can leave the child's copy of the runtime locked.
// There the forks are kept apart from the control operations; the plain
// build lets them meet.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForksApart = true;
#else
constexpr bool kForksApart = false;
#endif
// ThreadSanitizer's runtime keeps the parent's threads registered in a
// forked child, and a thread the child starts on a stack the C library
// reclaimed from one of them (the writer's, which runs through the fork)
// ends the child ("dup thread"): there the children do not follow.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kFollow = "0";
#else
constexpr const char* kFollow = "1";
#endif
constexpr int kCycles = 6;
// Forks each forking thread makes as each operation (or the late load)
// begins: the forks meet it, and their number does not grow with the time
// the operations take where cores are scarce.
constexpr int kForksPerCall = 1;

TEST(ProfilerForkOrderConcurrencyTest, LibraryLoadedLateTakesItsLockAroundFork) {
#ifndef QVP_FAKE_CUPTI_LIB_DIR
  GTEST_SKIP() << "built without the CUDA toolkit";
#else
  struct Case {
    const char* name;
    bool load_while_forking;  // else before the threads fork
  } const cases[] = {{"loaded before the forks", false}, {"loaded while threads fork", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvprof_test::TempDir dir;
    auto scenario = [&] {
      QVProf& p = QVProf::instance();
      // Loaded after the profiler registered its fork handlers: the
      // library's prepare handler is the newer one.
      auto load = [] {
        const std::string path = std::string(QVP_FAKE_CUPTI_LIB_DIR) + "/libcupti.so.13";
        ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
      };
      if (!c.load_while_forking) load();
      Status s = p.configure(qvprof_test::SmallConfig(
          dir.file("trace_%p"), 8, {{"EnableCuda", "1"}, {"EnableForkFollow", kFollow}}));
      ASSERT_TRUE(s.ok()) << s.message();

      // Every forker runs before the first fork and none ends while another
      // still forks. `round` counts the operations begun: at each, every
      // forker makes kForksPerCall forks (a forker still busy with an
      // earlier round joins the latest one, so none falls behind).
      std::atomic<int> started{0};
      std::atomic<int> finished{0};
      std::atomic<bool> done{false};
      std::atomic<int> round{0};
      std::atomic<int> forks{0};
      std::atomic<int> failed_forks{0};
      std::mutex apart;
      std::vector<std::thread> forkers;
      for (int t = 0; t < kForkers; ++t) {
        forkers.emplace_back([&] {
          started.fetch_add(1);
          while (started.load() < kForkers) std::this_thread::yield();
          for (int seen = 0;;) {
            const int r = round.load();
            if (r == seen) {
              if (done.load()) break;
              std::this_thread::sleep_for(std::chrono::microseconds(100));
              continue;
            }
            seen = r;
            for (int i = 0; i < kForksPerCall; ++i) {
              std::unique_lock<std::mutex> keep_apart(apart, std::defer_lock);
              if (kForksApart) keep_apart.lock();
              const pid_t pid = fork();
              if (pid == 0) _exit(0);
              if (keep_apart.owns_lock()) keep_apart.unlock();
              if (pid < 0) {
                failed_forks.fetch_add(1);
                continue;
              }
              forks.fetch_add(1);
              if (qvprof_test::WaitForChildExitCode(pid, 20) != 0) failed_forks.fetch_add(1);
            }
          }
          finished.fetch_add(1);
          while (finished.load() < kForkers) std::this_thread::yield();
        });
      }
      while (started.load() < kForkers) std::this_thread::yield();
      if (c.load_while_forking) {
        std::unique_lock<std::mutex> keep_apart(apart, std::defer_lock);
        if (kForksApart) keep_apart.lock();
        round.fetch_add(1);
        load();
      }
      auto expect_ok = [](const char* what, int cycle, const Status& st) {
        EXPECT_TRUE(st.ok()) << what << " in cycle " << cycle << ": " << st.message();
        return st.ok();
      };
      // Each operation with a round of forks begun as it begins.
      auto call = [&](Status (QVProf::*op)()) {
        round.fetch_add(1);
        return (p.*op)();
      };
      bool ok = true;
      for (int i = 0; i < kCycles && ok; ++i) {
        std::unique_lock<std::mutex> keep_apart(apart, std::defer_lock);
        if (kForksApart) keep_apart.lock();
        ok = expect_ok("start", i, call(&QVProf::start_profiling));
        qvprof_test::AnnotatePair("cycle");
        ok = ok && expect_ok("suspend", i, call(&QVProf::suspend_profiling)) &&
             expect_ok("resume", i, call(&QVProf::resume_profiling)) &&
             expect_ok("stop", i, call(&QVProf::stop_profiling));
      }
      done = true;
      for (auto& t : forkers) t.join();
      EXPECT_GT(forks.load(), 0);
      EXPECT_EQ(failed_forks.load(), 0);
      EXPECT_FALSE(fork_suspend);
    };
    // A deadlock shows as the scenario's timeout.
    ASSERT_TRUE(qvprof_test::RunInChild(scenario, 60)) << "the scenario hung or failed";
    for (const std::string& f : qvprof_test::TraceFiles(dir.path(), true)) {
      std::vector<qvprof_test::Annotation> anns;
      EXPECT_TRUE(qvprof_test::ReadAnnotations(f, &anns)) << f;
      EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 0)) << f;
    }
  }
#endif
}

}  // namespace
}  // namespace qvprofiler
