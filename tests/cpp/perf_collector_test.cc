// The CPU collector's operations without a capture: suspend and resume
// only warn, a stop succeeds and touches nothing.
#include <gtest/gtest.h>

#include <string>

#include "qvprof/cpu/qvpperfcollector.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::RunInChildCapturingStderr;

TEST(PerfCollectorTest, SuspendAndResumeOnlyWarn) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        QVPQueue<QVPBuffer> fill(2, 4096), write;
        QVPPerfCollector col("PERFCollector", &fill, &write);
        EXPECT_TRUE(col.suspend_profiling().ok());
        EXPECT_TRUE(col.resume_profiling().ok());
        // A stop without a capture succeeds and touches nothing.
        EXPECT_TRUE(col.stop_profiling().ok());
        EXPECT_TRUE(col.stop_profiling().ok());
        EXPECT_EQ(col.handler()->stop().code(), error::FAILED_PRECONDITION);
        EXPECT_EQ(col.handler()->flush().message(), "There is nothing to flush!");
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "PERFCollector Suspend not implemented"), 1u) << err;
  EXPECT_EQ(CountOccurrences(err, "PERFCollector Resume not implemented"), 1u) << err;
}

}  // namespace
}  // namespace qvprofiler
