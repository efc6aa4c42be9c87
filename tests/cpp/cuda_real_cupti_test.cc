// The GPU collector with the CUDA toolkit's own libcupti on a machine
// without a GPU: CUPTI refuses the subscription, the collector says once
// that GPU activity is not recorded, and everything else goes on.
// This program does not link the fake CUPTI.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <dlfcn.h>

#include <string>

#include "qvprof/cuda/qvpcudacollector.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::ParseLogLinesOrFail;
using qvprof_test::RunInChildCapturingStderr;

TEST(CudaRealCuptiTest, StartAndStopSucceedWithOneErrorLine) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        QVPQueue<QVPBuffer> fill(4, 1 << 16);
        QVPQueue<QVPBuffer> write;
        auto h = std::make_shared<QVPBufferRecordHelper>(&fill, &write);
        {
          QVPCudaCollector c("CUDACollector", h);
          ASSERT_TRUE(c.configure(ConfigMap{{"any", "1"}}).ok());
          ASSERT_TRUE(c.start_profiling().ok());
          // The toolkit's library was loaded, and it is not a fake.
          void* lib = dlopen("libcupti.so.13", RTLD_NOW | RTLD_NOLOAD);
          ASSERT_NE(lib, nullptr);
          EXPECT_EQ(dlsym(lib, "fake_cupti_is_fake"), nullptr);
          EXPECT_FALSE(c.cupti_on());
          EXPECT_EQ(c.free_buffers(), 20u);
          // Other producers of the helper are unaffected.
          EXPECT_TRUE(h->new_record(1, 0u, 1, 1, 0, 8).valid());
          ASSERT_TRUE(c.stop_profiling().ok());
          ASSERT_TRUE(c.stop_profiling().ok());
        }
        EXPECT_EQ(h->dropped_records(), 0u);
      },
      &err));
  int errors = 0;
  for (const auto& line : ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (line.level != "ERROR") continue;
    ++errors;
    EXPECT_NE(line.message.find("GPU activity is not recorded: Cupti call cuptiSubscribe(&m_"
                                "subscriber, (CUpti_CallbackFunc)trace_callback, this) failed with "),
              std::string::npos)
        << line.message;
  }
  EXPECT_EQ(errors, 1) << err;
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaRealCuptiTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
