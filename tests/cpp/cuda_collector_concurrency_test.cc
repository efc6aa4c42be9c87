// The GPU collector under concurrency: driver API callbacks from many
// threads, the capture limiter racing the controlling thread, callbacks in
// flight at exit and at fork, and a suspend under steady GPU load. Races are
// staged with the fake CUPTI's latches, not with timing.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/gpu_records.h"

namespace qvprofiler {
namespace {

using qvprof_test::RunInChild;
using qvprof_test::TakeRecords;

// Bound in milliseconds for every latch wait and idle wait below; a minute leaves room for a
// loaded machine to reach the staged point before the wait gives up.
constexpr uint32_t kLatchWaitMs = 60000;

// Members are initialized in declaration order, so both queues exist before the helper takes their
// addresses, and the helper exists before the collector receives it; destruction runs in reverse,
// so the collector goes before the helper and queues it writes into.
struct Rig {
  explicit Rig(const QVPCudaOptions& options = QVPCudaOptions())
      : fill(16, 1 << 20),
        h(std::make_shared<QVPBufferRecordHelper>(&fill, &write)),
        c(std::make_unique<QVPCudaCollector>("CUDACollector", h, options)) {}
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  std::shared_ptr<QVPBufferRecordHelper> h;
  std::unique_ptr<QVPCudaCollector> c;
};

// Frames by thread: 0, an odd number, or the full 32.
int FakeBacktrace(void** buf, int size) {
  // Shared by all driver-call threads, so successive calls from any thread cycle through the three
  // answers: call 0 gives 0 frames, call 1 gives 7, call 2 gives the full size, then repeat.
  static std::atomic<int> calls{0};
  const int pick = calls.fetch_add(1) % 3;
  const int n = pick == 0 ? 0 : pick == 1 ? 7 : size;
  for (int i = 0; i < n; ++i) buf[i] = reinterpret_cast<void*>(0x4000 + i);
  return n;
}

TEST(CudaCollectorConcurrencyTest, DriverCallsFromManyThreadsWhileTheRotatorConverts) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    // Keeps timestamp reads, trace callbacks and record walks out of the fake's call log; these
    // occur per driver call or per activity record.
    FAKE_CUPTI(fake_cupti_set_log_mask)(~((1ull << FAKE_CUPTI_OP_GET_TIMESTAMP) |
                                          (1ull << FAKE_CUPTI_EV_TRACE_CALLBACK) |
                                          (1ull << FAKE_CUPTI_EV_TRACE_CALLBACK_DONE) |
                                          (1ull << FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD)));
    set_backtrace_for_testing(FakeBacktrace);
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    constexpr int kThreads = 8;
    constexpr int kCalls = 150;
    // Indexed by (t + i) % 4, so every thread uses all four entries, the null name among them; the
    // checks below expect exactly four function-name records, one per id.
    const char* names[] = {"cuLaunchKernel", "cuMemcpyAsync", "cuStreamSynchronize", nullptr};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &names] {
        for (int i = 0; i < kCalls; ++i) {
          // Every tenth call (i = 0, 10, …, 140) uses callback id 85, 15 of 150 per thread; the
          // rest cycle through 300 to 303. Records for id 85 must not appear.
          const uint32_t cbid = i % 10 == 0 ? 85u : 300u + static_cast<uint32_t>(i % 4);
          FAKE_CUPTI(fake_cupti_driver_call)(cbid, names[(t + i) % 4], 0);
        }
      });
    }
    // Meanwhile CUPTI's own thread fills and completes activity buffers.
    for (int round = 0; round < 4; ++round) {
      // Four buffers of 50 kernel samples give the 200 kernel records expected; odd and even seeds
      // give the two kernel names.
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      ASSERT_NE(b, nullptr);
      for (uint64_t seed = 1; seed <= 50; ++seed) {
        FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_KERNEL, seed,
                                             seed % 2 ? "kernel_odd" : "kernel_even");
      }
      // Completion is handed to the fake CUPTI's own thread, so it races the driver-call threads.
      FAKE_CUPTI(fake_cupti_complete_buffer_async)(b);
    }
    for (auto& th : threads) th.join();
    // Waits for the asynchronous completions to finish before stopping, so all four buffers are
    // converted.
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(kLatchWaitMs));
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    set_backtrace_for_testing(nullptr);
    const auto recs = TakeRecords(nullptr, &rig.fill, &rig.write);
    std::map<uint32_t, int> function_names;  // id -> name records
    std::map<uint32_t, int> kernel_names;
    size_t api_calls = 0;
    size_t kernels = 0;
    std::vector<uint32_t> used;
    for (const auto& r : recs) {
      if (r.event_word == 0x10001000u) ++function_names[qvprof_test::PayloadAs<uint32_t>(r)];
      if (r.event_word == 0x10000000u) ++kernel_names[qvprof_test::PayloadAs<uint32_t>(r)];
      if (r.event_word == 0x10000001u) ++kernels;
      if (r.event_word == 0x10000009u) {
        ++api_calls;
        const auto cb = qvprof_test::PayloadAs<cudaevent::callback>(r);
        EXPECT_NE(cb.cbid, 85u);
        used.push_back(cb.funcNameId);
        const size_t n = r.call_chain.size();
        // Chain entries hold two frames each: 0 frames give no entry, 7 give 4 with the last
        // entry's second frame zero, and 32 give 16.
        EXPECT_TRUE(n == 0 || n == 4 || n == 16) << n;
        if (n == 4) {
          EXPECT_EQ(r.call_chain[3].to, 0u);
        }
      }
    }
    // 8 threads × (150 − 15) calls = 1080 API-call records.
    EXPECT_EQ(api_calls, static_cast<size_t>(kThreads * (kCalls - kCalls / 10)));
    EXPECT_EQ(kernels, 200u);
    EXPECT_EQ(function_names.size(), 4u);
    for (const auto& kv : function_names) EXPECT_EQ(kv.second, 1) << kv.first;
    EXPECT_EQ(kernel_names.size(), 2u);
    for (uint32_t id : used) EXPECT_EQ(function_names.count(id), 1u) << id;
    EXPECT_EQ(rig.h->dropped_records(), 0u);
    // All 20 pool buffers are back after stop, none lost to the concurrent conversion.
    EXPECT_EQ(rig.c->free_buffers(), 20u);
  }));
}

// Only the wall clock is overridden; tests move it forward by hand to pass the limiter's deadline
// without waiting.
class ManualClock : public Env {
 public:
  uint64_t NowWallNanos() override { return now.load(); }
  std::atomic<uint64_t> now{1700000000000000000ull};
};

TEST(CudaCollectorConcurrencyTest, LimiterWaitsForAStopInProgressAndDoesNotRepeatIt) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    // A 5-second limit; the clock is then moved 6 s ahead, past it.
    setenv("QVP_CAPTURE_LIMIT_SECONDS", "5", 1);
    ManualClock clock;
    QVPCudaOptions options;
    options.env = &clock;
    Rig rig(options);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    // The controlling thread's stop is held inside its first CUPTI call.
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 0, 1);
    std::thread stopper([&] { EXPECT_TRUE(rig.c->stop_profiling().ok()); });
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 1, kLatchWaitMs));
    // The deadline passes while that stop holds the collector.
    clock.now += 6000000000ull;
    // Makes the limiter re-read the moved clock while the stop still holds the collector.
    rig.c->wake_time_limiter();
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_ENABLE_DOMAIN);
    stopper.join();
    // The limiter ends the window; its own stop finds nothing to undo.
    Status s;
    // The limiter ends the window asynchronously: starts keep succeeding (each undone by a stop)
    // until it has, then return UNSUPPORTED; at most about a minute of 1 ms retries.
    for (int i = 0; i < 60000; ++i) {
      s = rig.c->start_profiling();
      if (!s.ok()) break;
      ASSERT_TRUE(rig.c->stop_profiling().ok());
      usleep(1000);
    }
    EXPECT_EQ(s.code(), error::UNSUPPORTED);
    // Equal counts show no unsubscribe was repeated by the limiter's stop after the controlling
    // thread's.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_UNSUBSCRIBE),
              FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_SUBSCRIBE));
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_late_callbacks)(), 0u);
  }));
}

// The suspend must block until the limiter's held stop finishes, then find CUPTI off and the
// limiter gone; a later start fails because the window has ended.
TEST(CudaCollectorConcurrencyTest, SuspendWaitsForTheLimitersStop) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    setenv("QVP_CAPTURE_LIMIT_SECONDS", "5", 1);
    ManualClock clock;
    QVPCudaOptions options;
    options.env = &clock;
    Rig rig(options);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    // The limiter's stop is held inside its first CUPTI call.
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 0, 1);
    clock.now += 6000000000ull;
    rig.c->wake_time_limiter();
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 1, kLatchWaitMs));
    std::atomic<bool> suspended{false};
    std::thread suspender([&] {
      EXPECT_TRUE(rig.c->suspend_profiling().ok());
      suspended = true;
    });
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_ENABLE_DOMAIN);
    suspender.join();
    EXPECT_TRUE(suspended);
    EXPECT_FALSE(rig.c->cupti_on());
    EXPECT_FALSE(rig.c->has_time_limiter());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_UNSUBSCRIBE), 1u);
    EXPECT_EQ(rig.c->start_profiling().code(), error::UNSUPPORTED);
  }));
}

// A driver call held in the entry callback's timestamp read must keep the destructor from
// returning until it is released.
TEST(CudaCollectorConcurrencyTest, DestructorWaitsForACallbackInFlight) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    // A driver call held inside the collector's entry callback.
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_GET_TIMESTAMP, FAKE_CUPTI_ANY, 1);
    std::thread caller([] { FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 0); });
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_GET_TIMESTAMP, 1, kLatchWaitMs));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      rig.c.reset();
      destroyed = true;
    });
    // The destructor has switched CUPTI off and now waits for the callback.
    for (int i = 0; i < 60000 && FAKE_CUPTI(fake_cupti_subscriber)() != nullptr; ++i) usleep(1000);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_GET_TIMESTAMP);
    caller.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
  }));
}

// The child is forked while a parent thread is held inside a callback; the child must not touch
// the fake CUPTI at all, and the parent's held call must still yield exactly one API-call record
// after release.
TEST(CudaCollectorConcurrencyTest, ForkWithACallbackBlockedInTheParent) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    // No frames, so call chains do not depend on the fake backtrace.
    set_backtrace_for_testing([](void**, int) { return 0; });
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_GET_TIMESTAMP, FAKE_CUPTI_ANY, 1);
    std::thread caller([] { FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 0); });
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_GET_TIMESTAMP, 1, kLatchWaitMs));
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    const pid_t child = fork();
    if (child == 0) {
      rig.c->after_fork_in_child();
      rig.c->start_profiling();
      rig.c->stop_profiling();
      rig.c.reset();
      // _exit skips the child's exit handlers and static destructors.
      _exit(0);
    }
    ASSERT_TRUE(qvprof_test::WaitForChild(child, 60));
    EXPECT_EQ(fake_cupti::CountByPid(child), 0u);
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_GET_TIMESTAMP);
    caller.join();
    ASSERT_TRUE(rig.c->resume_profiling().ok());
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    set_backtrace_for_testing(nullptr);
    EXPECT_EQ(qvprof_test::WithWord(TakeRecords(nullptr, &rig.fill, &rig.write), 0x10000009u)
                  .size(),
              1u);
  }));
}

TEST(CudaCollectorConcurrencyTest, SuspendUnderSteadyLoadReturns) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    FAKE_CUPTI(fake_cupti_set_log_mask)(0);
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    std::atomic<bool> run{true};
    std::thread load([&] {
      while (run) {
        // A null buffer means the pool had none to give; the loop just asks again.
        uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
        if (b == nullptr) continue;
        FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_MEMCPY, 1, nullptr);
        FAKE_CUPTI(fake_cupti_complete_buffer)(b);
      }
    });
    // Each suspend and resume must return while buffers keep completing.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(rig.c->suspend_profiling().ok());
      ASSERT_TRUE(rig.c->resume_profiling().ok());
    }
    run = false;
    load.join();
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
  }));
}

}  // namespace
}  // namespace qvprofiler

#else

// Stands in for the whole suite when GPU capture is not built.
TEST(CudaCollectorConcurrencyTest, BuiltWithoutTheCudaToolkit) {
  GTEST_SKIP() << "GPU capture not built";
}

#endif
