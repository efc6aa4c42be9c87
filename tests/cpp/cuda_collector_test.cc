// The GPU collector's life cycle, against the fake CUPTI library: CUPTI is
// off and every buffer back once it is destroyed, whatever its state, and a
// forked child makes no CUPTI call. Every test runs in a child process: the
// collector publishes process-wide state.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/cuda_rig.h"
#include "tests/support/gpu_records.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::Rig;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;

TEST(CudaCollectorTest, DestroyedInAnyStateCuptiIsOffFirst) {
  // 0 active, 1 suspended, 2 after a failed start, 3 never started.
  for (int state = 0; state < 4; ++state) {
    EXPECT_TRUE(RunInChild([state] {
      fake_cupti::ScopedReset reset;
      {
        Rig rig;
        if (state == 2) FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, 39, 1);
        if (state != 3) {
          ASSERT_TRUE(rig.c->start_profiling().ok());
        }
        if (state == 1) {
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
          FAKE_CUPTI(fake_cupti_append_sample)(a, CUPTI_ACTIVITY_KIND_MEMCPY, 1, nullptr);
        }
        rig.c.reset();
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_enabled_kind_count)(), 0u);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
        // Destroyed while suspended, the collector still converts what the
        // forced flush completes.
        size_t copies = 0;
        for (const auto& r : rig.take()) copies += (r.event_word & 0xFFF) == cudaevent::MEMCOPY;
        EXPECT_EQ(copies, state == 1 ? 1u : 0u);
      }
      // A late request gets no buffer.
      if (FAKE_CUPTI(fake_cupti_callbacks_registered)()) {
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(FAKE_CUPTI_FORCE), nullptr);
      }
    })) << state;
  }
}

TEST(CudaCollectorTest, AForkedChildMakesNoCuptiCalls) {
  for (bool follow : {false, true}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [follow] {
          fake_cupti::ScopedReset reset;
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          const pid_t child = fork();
          if (child == 0) {
            rig.c->after_fork_in_child();
            if (follow) {
              rig.c->start_profiling();
              rig.c->resume_profiling();
            }
            rig.c->stop_profiling();
            rig.c.reset();
            _exit(0);
          }
          ASSERT_TRUE(qvprof_test::WaitForChild(child, 60));
          EXPECT_EQ(fake_cupti::CountByPid(child), 0u);
          ASSERT_TRUE(rig.c->resume_profiling().ok());
          EXPECT_TRUE(rig.c->cupti_on());
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err))
        << follow;
    EXPECT_EQ(qvprof_test::CountOccurrences(err, "GPU activity is not recorded in forked children"),
              follow ? 1u : 0u)
        << err;
  }
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
