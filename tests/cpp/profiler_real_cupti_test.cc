// The whole profiler with GPU capture on and the CUDA toolkit's own
// libcupti on a machine without a GPU: configure, start and stop succeed,
// one ERROR line says GPU activity is not recorded, and annotations are
// recorded as usual. This program does not link the fake CUPTI.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvprof/qvpcollectors.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/trace_check.h"

// The toolkit's libcupti starts threads of its own that the leak checker
// cannot always stop at exit (its tracer was seen to crash on them), so the
// leak check is off in this program; ASan's other checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace qvprofiler {
namespace {

using qvprof_test::ParseLogLinesOrFail;

TEST(ProfilerRealCuptiTest, ProfilerRunsWithOneErrorLineAndKeepsAnnotations) {
  qvprof_test::TempDir dir;
  std::string err;
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [&] {
        QVProf& p = QVProf::instance();
        Status s = p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                        {{"EnableCuda", "1"}, {"EnablePerf", "0"}}));
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_NE(p.cuda_collector(), nullptr);
        s = p.start_profiling();
        ASSERT_TRUE(s.ok()) << s.message();
        // The toolkit's library was loaded, and it is not a fake.
        void* lib = dlopen("libcupti.so.13", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(dlsym(lib, "fake_cupti_is_fake"), nullptr);
        qvprof_test::AnnotatePair("one");
        qvprof_test::AnnotatePair("two");
        s = p.stop_profiling();
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_TRUE(qvprof_test::TraceFileHolds(qvprof_test::PidTraceFile(dir.path(), getpid()),
                                                getpid(), {"one", "two"}));
      },
      &err))
      << err;
  std::vector<std::string> errors;
  for (const auto& line : ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (line.level == "ERROR") errors.push_back(line.message);
  }
  ASSERT_EQ(errors.size(), 1u) << err;
  EXPECT_EQ(errors[0].rfind(kGpuNotRecorded, 0), 0u) << errors[0];
}

}  // namespace
}  // namespace qvprofiler

#endif  // QVPROF_HAVE_CUDA
