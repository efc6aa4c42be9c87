// The GPU collector's activity buffer pool, against the fake CUPTI
// library: the buffers handed to CUPTI, requests while the pool is empty,
// and every buffer accounted for through the capture's life. Every test
// runs in a child process: the collector publishes process-wide state.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/cuda_rig.h"
#include "tests/support/gpu_records.h"

namespace qvprofiler {
namespace {

using qvprof_test::ControlOps;
using qvprof_test::ErrorLines;
using qvprof_test::Rig;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::WithWord;

TEST(CudaCollectorTest, PoolHandsOutTwentyBuffersInAddressOrder) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_EQ(rig.c->activity_stride(), 5242896u);
    const char* base = static_cast<const char*>(rig.c->activity_block());
    for (int i = 0; i < 20; ++i) {
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      ASSERT_EQ(reinterpret_cast<const char*>(b), base + i * 5242896 + 16) << i;
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_buffer_size)(b), 5242880u);
    }
    // Log entries of the requests: capacity 5 MiB, no record limit.
    for (const FakeCuptiCall& c : fake_cupti::Calls(FAKE_CUPTI_EV_BUFFER_REQUESTED_DONE)) {
      EXPECT_EQ(c.arg[1], 5242880u);
      EXPECT_EQ(c.arg[2], 0u);
    }
    // The 21st waits (the rotator runs), then gets none.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(0), nullptr);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 1u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 0u);
  }));
}

// With the pool empty, a request waits for the buffer that a running but
// held-up rotator returns, also when that takes longer than a tenth of a
// second (the rotator is held in the walk of a buffer here, as it is held
// by the writer's back-pressure in a real run). The request's bound is
// raised far above the hold, so that a loaded machine's scheduling cannot
// make it give up first.
TEST(CudaCollectorTest, ARequestWaitsForAHeldUpRotator) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    QVPCudaCollector::set_request_wait_for_testing(std::chrono::seconds(60));
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    std::vector<uint8_t*> held;
    for (int i = 0; i < 20; ++i) held.push_back(FAKE_CUPTI(fake_cupti_request_buffer)(0));
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_append_sample)(held[0], CUPTI_ACTIVITY_KIND_MEMSET, 1,
                                                   nullptr),
              0);
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, FAKE_CUPTI_ANY, 1);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[0]), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 1, 30000),
              1);
    FAKE_CUPTI(fake_cupti_request_buffers_async)(1, 0);
    while (FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_EV_BUFFER_REQUESTED) < 21) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(30000), 1);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_requests_declined)(), 0u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffer)(19), held[0]);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 0u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_TRUE(rig.c->losses_since_start().empty());
    EXPECT_EQ(WithWord(rig.take(), 0x10002006u).size(), 1u);
  }));
}

TEST(CudaCollectorTest, APoolThatCannotBeAllocatedMakesCaptureUnavailable) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        QVPCudaOptions options;
        options.activity_buffer_size = SIZE_MAX / 4;  // 20 of them cannot exist
        Rig rig(options);
        EXPECT_EQ(rig.c->free_buffers(), 0u);
        ASSERT_TRUE(rig.c->start_profiling().ok());
        EXPECT_FALSE(rig.c->cupti_on());
        EXPECT_TRUE(ControlOps().empty());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
        EXPECT_TRUE(ControlOps().empty());
      },
      &err));
  EXPECT_EQ(ErrorLines(err).size(), 1u) << err;
}

TEST(CudaCollectorTest, TwentyBuffersAccountedForThroughStartSuspendResumeStop) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    auto accounted = [&rig] {
      return rig.c->free_buffers() + rig.c->completed_buffers() +
             FAKE_CUPTI(fake_cupti_outstanding_buffers)();
    };
    // While the rotator runs, a buffer it is converting is in none of the
    // three places for a moment: the count must come back to 20 once the
    // rotator has let go of it (bounded wait).
    auto eventually_accounted = [&accounted] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (accounted() != 20u && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return accounted();
    };
    EXPECT_EQ(accounted(), 20u);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    std::vector<uint8_t*> held;
    for (int i = 0; i < 6; ++i) held.push_back(FAKE_CUPTI(fake_cupti_request_buffer)(0));
    FAKE_CUPTI(fake_cupti_append_sample)(held[0], CUPTI_ACTIVITY_KIND_MEMSET, 1, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[0]), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[1]), 0);  // empty
    EXPECT_EQ(eventually_accounted(), 20u);
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    EXPECT_EQ(accounted(), 20u);
    // Completed while suspended: they wait for the next rotator.
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[2]), 0);
    EXPECT_EQ(rig.c->completed_buffers(), 1u);
    ASSERT_TRUE(rig.c->resume_profiling().ok());
    EXPECT_EQ(eventually_accounted(), 20u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_late_callbacks)(), 0u);
    EXPECT_EQ(WithWord(rig.take(), 0x10002006u).size(), 1u);
  }));
}

TEST(CudaCollectorTest, BadCompletionsKeepTheTwentyBuffersInCirculation) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    ASSERT_TRUE(rig.c->suspend_profiling().ok());  // nothing converts meanwhile
    uint8_t* zero = FAKE_CUPTI(fake_cupti_request_buffer)(0);
    uint8_t* over = FAKE_CUPTI(fake_cupti_request_buffer)(0);
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(over, nullptr);
    FAKE_CUPTI(fake_cupti_append_sample)(over, CUPTI_ACTIVITY_KIND_MEMCPY, 1, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer_with)(zero, 0), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer_with)(over, 5242881), 0);
    FAKE_CUPTI(fake_cupti_append_sample)(FAKE_CUPTI(fake_cupti_foreign_buffer)(),
                                         CUPTI_ACTIVITY_KIND_MEMCPY, 2, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_foreign)(
                  FAKE_CUPTI(fake_cupti_record_size)(CUPTI_ACTIVITY_KIND_MEMCPY)),
              0);
    const auto counters = QVPCudaCollector::buffer_counters();
    EXPECT_EQ(counters.foreign, 1u);
    EXPECT_EQ(counters.bad_size, 1u);
    EXPECT_EQ(rig.c->free_buffers() + rig.c->completed_buffers(), 20u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    // Neither the oversized nor the foreign buffer was walked.
    EXPECT_TRUE(rig.take().empty());
  }));
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
