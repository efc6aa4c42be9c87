// The GPU collector's threads, against the fake CUPTI library: the time
// limiter ending the capture (on a clock the test moves), the capture limit
// read from QVP_CAPTURE_LIMIT_SECONDS, and threads that cannot be started.
// Every test runs in a child process: the collector publishes process-wide
// state.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvprof/cuda/qvpcudacollector.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/cuda_rig.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::ControlOps;
using qvprof_test::Rig;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;

// A clock the test moves.
class ManualClock : public Env {
 public:
  uint64_t NowWallNanos() override { return now.load(); }
  std::atomic<uint64_t> now{1700000000000000000ull};
};

// Waits (bounded) until the collector has switched CUPTI off.
bool WaitCuptiOff(QVPCudaCollector* c) {
  for (int i = 0; i < 20000; ++i) {
    if (!c->cupti_on()) return true;
    usleep(1000);
  }
  return false;
}

TEST(CudaCollectorTest, CaptureLimitEndsTheCaptureAndRefusesLaterStarts) {
  struct Case {
    const char* limit;
    uint64_t advance_ns;  // clock moved after the start
    const char* refusal;
  } cases[] = {
      {"0", 0, "Capture beyond time threshold of 0 is not possible!"},
      {"1", 1000000000, "Capture beyond time threshold of 1 is not possible!"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(RunInChild([&c] {
      fake_cupti::ScopedReset reset;
      setenv("QVP_CAPTURE_LIMIT_SECONDS", c.limit, 1);
      ManualClock clock;
      QVPCudaOptions options;
      options.env = &clock;
      Rig rig(options);
      ASSERT_TRUE(rig.c->start_profiling().ok());
      clock.now += c.advance_ns;
      rig.c->wake_time_limiter();
      ASSERT_TRUE(WaitCuptiOff(rig.c.get()));
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
      const Status s = rig.c->start_profiling();
      EXPECT_EQ(s.code(), error::UNSUPPORTED);
      EXPECT_EQ(s.message(), c.refusal);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_SUBSCRIBE), 1u);
      // A stop after the limit ended the capture touches nothing.
      const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
      EXPECT_TRUE(rig.c->stop_profiling().ok());
      EXPECT_TRUE(ControlOps(mark).empty());
    })) << c.limit;
  }
}

// A limit that is not a number, or is negative, keeps the default window
// instead of closing it at once: a day later a new start is still allowed.
TEST(CudaCollectorTest, LimitThatIsNotANumberKeepsTheDefault) {
  struct Case {
    const char* limit;
    const char* warning;
  } cases[] = {
      {"abc",
       "Environment variable QVP_CAPTURE_LIMIT_SECONDS is not a decimal number: \"abc\"; "
       "using the default 315360000"},
      {"-1",
       "Environment variable QVP_CAPTURE_LIMIT_SECONDS cannot be negative: \"-1\"; using the "
       "default 315360000"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [&c] {
          fake_cupti::ScopedReset reset;
          setenv("QVP_CAPTURE_LIMIT_SECONDS", c.limit, 1);
          ManualClock clock;
          QVPCudaOptions options;
          options.env = &clock;
          Rig rig(options);
          ASSERT_TRUE(rig.c->start_profiling().ok());
          clock.now += 86400ull * 1000000000ull;
          rig.c->wake_time_limiter();
          ASSERT_TRUE(rig.c->stop_profiling().ok());
          const Status s = rig.c->start_profiling();
          EXPECT_TRUE(s.ok()) << s;
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err));
    EXPECT_EQ(qvprof_test::CountOccurrences(err, c.warning), 1u) << err;
    EXPECT_EQ(qvprof_test::CountOccurrences(err, "LOG(WARNING)"), 1u) << err;
  }
}

TEST(CudaCollectorTest, HugeLimitMeansNoLimit) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        setenv("QVP_CAPTURE_LIMIT_SECONDS", "99999999999999999999", 1);
        Rig rig;
        ASSERT_TRUE(rig.c->start_profiling().ok());
        EXPECT_FALSE(rig.c->has_time_limiter());
        EXPECT_TRUE(rig.c->cupti_on());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
        ASSERT_TRUE(rig.c->start_profiling().ok());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
      },
      &err));
  EXPECT_NE(err.find("QVP_CAPTURE_LIMIT_SECONDS=18446744073709551615 is beyond any "
                     "representable deadline"),
            std::string::npos)
      << err;
  EXPECT_EQ(qvprof_test::CountOccurrences(
                err, "Environment variable QVP_CAPTURE_LIMIT_SECONDS is out of range: "
                     "\"99999999999999999999\"; using the largest value it can hold, "
                     "18446744073709551615"),
            1u)
      << err;
}

TEST(CudaCollectorTest, SuspendAndResumeKeepTheCaptureLimit) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    setenv("QVP_CAPTURE_LIMIT_SECONDS", "10", 1);
    ManualClock clock;
    QVPCudaOptions options;
    options.env = &clock;
    Rig rig(options);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    EXPECT_FALSE(rig.c->has_time_limiter());
    EXPECT_TRUE(rig.c->cupti_on());
    // A start after the suspend: limiter back, no second subscription.
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_TRUE(rig.c->has_time_limiter());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_SUBSCRIBE), 1u);
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    clock.now += 11000000000ull;
    ASSERT_TRUE(rig.c->resume_profiling().ok());
    ASSERT_TRUE(WaitCuptiOff(rig.c.get()));
    EXPECT_EQ(rig.c->start_profiling().code(), error::UNSUPPORTED);
  }));
}

TEST(CudaCollectorTest, AFailedThreadStartLeavesNothingBehind) {
  // The first thread of a start is the rotator's, the second the limiter's.
  for (int failing : {1, 2}) {
    EXPECT_TRUE(RunInChild([failing] {
      fake_cupti::ScopedReset reset;
      Rig rig;
      QVPCudaCollector::fail_thread_start_for_testing(failing);
      const Status s = rig.c->start_profiling();
      QVPCudaCollector::fail_thread_start_for_testing(0);
      EXPECT_EQ(s.code(), error::INSUFFICIENT_RESOURCES);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_enabled_kind_count)(), 0u);
      EXPECT_FALSE(rig.c->cupti_on());
      EXPECT_FALSE(rig.c->has_time_limiter());
      ASSERT_TRUE(rig.c->start_profiling().ok());
      EXPECT_TRUE(rig.c->has_time_limiter());
      ASSERT_TRUE(rig.c->stop_profiling().ok());
    })) << failing;
  }
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
