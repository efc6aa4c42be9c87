// The fake CUPTI under concurrent use, as the GPU collector's concurrency
// tests drive it: trace callbacks from many threads, buffers requested and
// completed from several threads during flushes, and a fork while a thread
// is held at a latch.
#include <gtest/gtest.h>

#if QVP_HAVE_FAKE_CUPTI

#include <cupti.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;

std::atomic<uint64_t> g_enters{0};
std::atomic<uint64_t> g_exits{0};
std::atomic<uint64_t> g_slot_mismatches{0};

// Stores the thread id at entry and checks it at exit: the slot belongs to
// one call of one thread.
void CUPTIAPI TraceCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId,
                            const void* data) {
  const auto* cb = static_cast<const CUpti_CallbackData*>(data);
  const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  if (cb->callbackSite == CUPTI_API_ENTER) {
    *cb->correlationData = tid;
    g_enters.fetch_add(1);
  } else {
    if (*cb->correlationData != tid) g_slot_mismatches.fetch_add(1);
    g_exits.fetch_add(1);
  }
}

TEST(FakeCuptiConcurrencyTest, DriverCallsFromManyThreads) {
  fake_cupti::ScopedReset reset;
  CUpti_SubscriberHandle handle = nullptr;
  ASSERT_EQ(CUPTI_SUCCESS, cuptiSubscribe(&handle, TraceCallback, nullptr));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(1, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  static const uint32_t kIds[] = {16, 85, 451, 13, 307};
  static const char* const kSymbols[] = {nullptr, "kernel_a", "kernel_b"};
  fake_cupti::OnThreads(kThreads, [](int t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      FAKE_CUPTI(fake_cupti_driver_call)(kIds[(t + i) % 5], kSymbols[i % 3], 0);
    }
  });
  const uint64_t calls = kThreads * kCallsPerThread;
  EXPECT_EQ(calls, g_enters.load());
  EXPECT_EQ(calls, g_exits.load());
  EXPECT_EQ(0u, g_slot_mismatches.load());
  // Automatic correlation ids are unique; every callback is logged with
  // its thread.
  std::set<uint64_t> ids;
  std::set<int32_t> tids;
  for (const FakeCuptiCall& c : fake_cupti::Calls(FAKE_CUPTI_EV_TRACE_CALLBACK)) {
    if (c.arg[2] == CUPTI_API_ENTER) ids.insert(c.arg[3]);
    tids.insert(c.tid);
  }
  EXPECT_EQ(calls, ids.size());
  EXPECT_EQ(static_cast<size_t>(kThreads), tids.size());
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_in_flight)());
  ASSERT_EQ(CUPTI_SUCCESS, cuptiUnsubscribe(handle));
}

// A thread-safe pool of 20 small buffers.
struct Pool {
  std::mutex mu;
  alignas(16) uint8_t storage[20][1024];
  std::vector<uint8_t*> free_list;
  std::vector<uint8_t*> completed;
};
Pool* g_pool = nullptr;

void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_records) {
  std::lock_guard<std::mutex> lock(g_pool->mu);
  *max_records = 0;
  *size = sizeof(g_pool->storage[0]);
  *buffer = nullptr;
  if (!g_pool->free_list.empty()) {
    *buffer = g_pool->free_list.back();
    g_pool->free_list.pop_back();
  }
}

void CUPTIAPI BufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t) {
  std::lock_guard<std::mutex> lock(g_pool->mu);
  g_pool->completed.push_back(buffer);
}

TEST(FakeCuptiConcurrencyTest, BuffersRequestedAndCompletedFromSeveralThreads) {
  fake_cupti::ScopedReset reset;
  Pool pool;
  for (auto& b : pool.storage) pool.free_list.push_back(b);
  g_pool = &pool;
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityRegisterCallbacks(BufferRequested, BufferCompleted));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMCPY));
  FAKE_CUPTI(fake_cupti_request_buffers_async)(8, 0);
  fake_cupti::OnThreads(4, [](int t) {
    for (int i = 0; i < 4; ++i) {
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      if (b != nullptr) FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_MEMCPY, i, nullptr);
      if (t == 0) cuptiActivityFlushAll(0);
    }
  });
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(30000));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityFlushAll(1));
  // 24 requests for 20 buffers: 4 declined; every buffer handed out came
  // back exactly once.
  EXPECT_EQ(20u, FAKE_CUPTI(fake_cupti_requests_delivered)());
  EXPECT_EQ(4u, FAKE_CUPTI(fake_cupti_requests_declined)());
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_outstanding_buffers)());
  std::set<uint8_t*> unique(pool.completed.begin(), pool.completed.end());
  EXPECT_EQ(20u, pool.completed.size());
  EXPECT_EQ(20u, unique.size());
  g_pool = nullptr;
}

TEST(FakeCuptiConcurrencyTest, ForkWhileAThreadIsHeldAtALatch) {
  fake_cupti::ScopedReset reset;
  CUpti_SubscriberHandle handle = nullptr;
  ASSERT_EQ(CUPTI_SUCCESS, cuptiSubscribe(&handle, TraceCallback, nullptr));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(1, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_EV_TRACE_CALLBACK, FAKE_CUPTI_ANY, 1);
  std::thread caller([] { FAKE_CUPTI(fake_cupti_driver_call)(7, "held", 0); });
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_EV_TRACE_CALLBACK, 1, 30000));
  // The child can use the fake (its locks are free) and sees no held thread.
  EXPECT_TRUE(qvprof_test::RunInChild([] {
    uint64_t ts = 0;
    const bool ok = cuptiGetTimestamp(&ts) == CUPTI_SUCCESS &&
                    FAKE_CUPTI(fake_cupti_latch_held)(FAKE_CUPTI_EV_TRACE_CALLBACK) == 0;
    _exit(ok ? 0 : 1);
  }));
  FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_EV_TRACE_CALLBACK);
  caller.join();
  // The child's call is in the parent's log.
  const auto stamps = fake_cupti::Calls(FAKE_CUPTI_OP_GET_TIMESTAMP);
  ASSERT_EQ(1u, stamps.size());
  EXPECT_NE(getpid(), stamps[0].pid);
  ASSERT_EQ(CUPTI_SUCCESS, cuptiUnsubscribe(handle));
}

}  // namespace

#else  // !QVP_HAVE_FAKE_CUPTI

TEST(FakeCuptiConcurrencyTest, NeedsTheCudaToolkit) { GTEST_SKIP() << "built without the CUDA toolkit"; }

#endif
