// Records reaching the trace through the GPU collector, against the fake
// CUPTI library: completed activity buffers converted by the rotator or at
// the stop, errors of the record walk, and traced driver API calls. Every
// test runs in a child process: the collector publishes process-wide state,
// and the name tables live as long as the process.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/cuda_rig.h"
#include "tests/support/gpu_records.h"

namespace qvprofiler {
namespace {

using qvprof_test::ErrorLines;
using qvprof_test::Rig;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TakeRecords;
using qvprof_test::WithWord;

TEST(CudaCollectorTest, StopConvertsWhatTheForcedFlushCompletes) {
  // With a rotator running, and after a suspend (no rotator).
  for (bool suspended : {false, true}) {
    EXPECT_TRUE(RunInChild([suspended] {
      fake_cupti::ScopedReset reset;
      Rig rig;
      ASSERT_TRUE(rig.c->start_profiling().ok());
      if (suspended) {
        ASSERT_TRUE(rig.c->suspend_profiling().ok());
      }
      uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      for (uint64_t seed = 1; seed <= 10; ++seed) {
        FAKE_CUPTI(fake_cupti_append_sample)(seed % 2 ? a : b, CUPTI_ACTIVITY_KIND_MEMCPY, seed,
                                             nullptr);
      }
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_KERNEL, 11, "k");
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_CONTEXT, 12, nullptr);
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_NAME, 13, nullptr);
      FAKE_CUPTI(fake_cupti_append_sample)(b, 50, 14, nullptr);
      ASSERT_TRUE(rig.c->stop_profiling().ok());
      // Everything is in the write queue when stop returns.
      const auto recs = TakeRecords(nullptr, &rig.fill, &rig.write);
      std::multiset<uint64_t> starts;
      for (const auto& r : recs) {
        if ((r.event_word & 0xFFF) == cudaevent::MEMCOPY) starts.insert(r.timestamp);
      }
      EXPECT_EQ(starts.size(), 10u);
      for (uint64_t seed = 1; seed <= 10; ++seed) EXPECT_EQ(starts.count(seed * 1000), 1u);
      EXPECT_EQ(WithWord(recs, 0x10000001u).size(), 1u);
      EXPECT_EQ(WithWord(recs, 0x10000000u).size(), 1u);
      EXPECT_EQ(recs.size(), 12u);
      EXPECT_EQ(rig.c->free_buffers(), 20u);
    })) << suspended;
  }
}

TEST(CudaCollectorTest, RecordWalkErrorsAreLoggedAndEndInTheBuffer) {
  // Failing once: the walk goes on. Failing for good (the real library
  // repeats 21 with the record pointer unchanged): the walk ends.
  for (int times : {1, -1}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [times] {
          fake_cupti::ScopedReset reset;
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
          for (uint64_t seed = 1; seed <= 3; ++seed) {
            FAKE_CUPTI(fake_cupti_append_sample)(a, CUPTI_ACTIVITY_KIND_MEMSET, seed, nullptr);
          }
          ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(a), 0);
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 21, times);
          ASSERT_TRUE(rig.c->stop_profiling().ok());
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 0, 0);
          EXPECT_EQ(rig.take().size(), times == 1 ? 3u : 0u);
          EXPECT_EQ(rig.c->free_buffers(), 20u);
        },
        &err, 60))
        << times;
    const auto errors = ErrorLines(err);
    ASSERT_EQ(errors.size(), 1u) << err;
    EXPECT_EQ(errors[0].find("Cupti call status failed with "), 0u) << errors[0];
  }
}

TEST(CudaCollectorTest, DriverCallsAreRecordedWithTheirNames) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    FAKE_CUPTI(fake_cupti_set_timestamp)(1000, 10);
    set_backtrace_for_testing([](void** buf, int) {
      for (int i = 0; i < 3; ++i) buf[i] = reinterpret_cast<void*>(0x100 + i);
      return 3;
    });
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 70), 3);
    for (uint32_t skipped : {16u, 85u, 451u}) {
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(skipped, "cuSkipped", 0), 3);
    }
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 71), 3);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(20, nullptr, 72), 3);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    // After the stop nothing is called back any more.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 73), 0);
    set_backtrace_for_testing(nullptr);
    const auto recs = rig.take();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].event_word, 0x10001000u);
    EXPECT_EQ(qvprof_test::NameOf(recs[0]), "cuLaunchKernel");
    EXPECT_EQ(recs[1].event_word, 0x10000009u);
    EXPECT_EQ(recs[1].timestamp, recs[0].timestamp);
    EXPECT_EQ(recs[1].pid, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(recs[1].call_chain.size(), 2u);
    EXPECT_EQ(recs[1].call_chain[1].to, 0u);
    const auto cb = qvprof_test::PayloadAs<cudaevent::callback>(recs[1]);
    EXPECT_GT(cb.end, recs[1].timestamp);
    EXPECT_EQ(cb.cbid, 307u);
    EXPECT_EQ(cb.correlationId, 70u);
    EXPECT_EQ(recs[2].event_word, 0x10000009u);
    EXPECT_EQ(qvprof_test::PayloadAs<cudaevent::callback>(recs[2]).funcNameId, cb.funcNameId);
    EXPECT_EQ(qvprof_test::NameOf(recs[3]), "Unknown");
    EXPECT_EQ(qvprof_test::PayloadAs<cudaevent::callback>(recs[4]).funcNameId, cb.funcNameId + 1);
  }));
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
