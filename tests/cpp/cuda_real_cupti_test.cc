// The GPU collector with the CUDA toolkit's own libcupti on a machine
// without a GPU: CUPTI refuses the subscription, the collector says once
// that GPU activity is not recorded, and everything else goes on.
// This program does not link the fake CUPTI.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/qvpcollectors.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

// The toolkit's libcupti starts threads of its own that the leak checker
// cannot always stop at exit (its tracer was seen to crash on them), so the
// leak check is off in this program; ASan's other checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }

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

#if defined(QVP_FAKE_CUPTI_MISSING_DIR) && defined(QVP_FAKE_CUPTI_NOSYM_DIR)

// Runs in a program started with LD_LIBRARY_PATH pointing at a broken
// libcupti (see below): one start, one stop.
TEST(CudaLibraryAbsentInner, StartAndStop) {
  if (getenv("QVP_TEST_INNER") == nullptr) GTEST_SKIP() << "run by CudaLibraryAbsentTest";
  QVPQueue<QVPBuffer> fill(4, 1 << 16);
  QVPQueue<QVPBuffer> write;
  QVPCudaCollector c("CUDACollector", &fill, &write);
  EXPECT_EQ(c.own_helper_count(), 1u);
  ASSERT_TRUE(c.start_profiling().ok());
  EXPECT_FALSE(c.cupti_on());
  ASSERT_TRUE(c.stop_profiling().ok());
}

// Runs this program again with the library directory in LD_LIBRARY_PATH
// (only read when a program starts) and returns its standard error.
std::string RunInner(const char* lib_dir) {
  qvprof_test::TempDir dir;
  const std::string err_path = dir.file("stderr");
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    setenv("LD_LIBRARY_PATH", lib_dir, 1);
    setenv("QVP_TEST_INNER", "1", 1);
    execl("/proc/self/exe", "cuda_real_cupti_test", "--gtest_filter=CudaLibraryAbsentInner.*",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(qvprof_test::WaitForChild(child, 120));
  return qvprof_test::ReadFile(err_path);
}

TEST(CudaLibraryAbsentTest, OneErrorLineAndTheStartSucceeds) {
  struct Case {
    const char* dir;
    std::string line;
  } cases[] = {
      {QVP_FAKE_CUPTI_MISSING_DIR, std::string(kGpuNotRecorded) + kNoCuptiLibrary},
      {QVP_FAKE_CUPTI_NOSYM_DIR,
       std::string(kGpuNotRecorded) + "the CUPTI library lacks cuptiActivityGetNextRecord"},
  };
  for (const Case& c : cases) {
    const std::string err = RunInner(c.dir);
    std::vector<std::string> errors;
    for (const auto& l : ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
      if (l.level == "ERROR") errors.push_back(l.message);
    }
    ASSERT_EQ(errors.size(), 1u) << err;
    EXPECT_EQ(errors[0], c.line);
  }
}

#endif

}  // namespace
}  // namespace qvprofiler

#else

#include "qvprof/qvpcollectors.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

// Built without the toolkit, a GPU collector start logs what a start
// without the library logs.
TEST(CudaRealCuptiTest, WithoutTheToolkitTheLineOfAMissingLibrary) {
  std::string err;
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [] {
        qvprofiler::QVPQueue<qvprofiler::QVPBuffer> fill(2, 1 << 16);
        qvprofiler::QVPQueue<qvprofiler::QVPBuffer> write;
        qvprofiler::CollectorPlacement where;
        where.helper = std::make_shared<qvprofiler::QVPBufferRecordHelper>(&fill, &write);
        std::unique_ptr<qvprofiler::QVPDataCollectorBase> c(
            qvprofiler::create_collector(qvprofiler::CollectorKind::CUDA, "CUDACollector", where));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->start_profiling().ok());
        ASSERT_TRUE(c->stop_profiling().ok());
      },
      &err));
  std::vector<std::string> errors;
  for (const auto& l : qvprof_test::ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (l.level == "ERROR") errors.push_back(l.message);
  }
  ASSERT_EQ(errors.size(), 1u) << err;
  EXPECT_EQ(errors[0], std::string(qvprofiler::kGpuNotRecorded) + qvprofiler::kNoCuptiLibrary);
}

#endif
