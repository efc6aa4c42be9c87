// The GPU collector through the profiler core, with the fake CUPTI: records
// completed during a run are in the trace when stop returns, forked
// children (following or idle) make no CUPTI call while the parent records
// on, an exit while active ends the CUPTI session, and both collectors go
// through start, suspend, resume and stop together. Each scenario runs in
// its own child process.
#include <gtest/gtest.h>

#ifdef QVP_HAVE_FAKE_CUPTI

#include <cupti.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cuda/qvpcudastructs.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/qvpcontrol.h"
#include "qvprof/qvprof.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/gpu_records.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::AnnotatePair;
using qvprof_test::PidTraceFile;
using qvprof_test::RunInChild;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;

constexpr uint32_t kLaunchKernel = 307;  // cuLaunchKernel's driver callback id

SectionedConfig GpuConfig(const std::string& pattern, ConfigMap extra = {}) {
  extra["EnableCuda"] = "1";
  extra["EnablePerf"] = "0";
  return SmallConfig(pattern, 6, extra);
}

// The GPU records of a finished trace with record kind `atype`.
::testing::AssertionResult GpuRecords(const std::string& path, uint32_t atype,
                                      std::vector<TraceRecord>* out) {
  TraceFileContents contents;
  Status s = read_trace_file(path, &contents);
  if (!s.ok()) return ::testing::AssertionFailure() << path << ": " << s.message();
  for (const TraceRecord& r : contents.records) {
    if (r.hw_type != GPU) continue;
    cudaevent::QVPCudaEventHelper h;
    h.v = r.event_type;
    if (h.e.atype == atype) out->push_back(r);
  }
  return ::testing::AssertionSuccess();
}

// CUPTI operations (not calls into the client) made by process pid since
// log entry `from`.
std::vector<FakeCuptiCall> OpsOf(int pid, uint64_t from = 0) {
  std::vector<FakeCuptiCall> out;
  for (const FakeCuptiCall& c : fake_cupti::Log(from)) {
    if (c.pid == pid && c.op < FAKE_CUPTI_NUM_OPS) out.push_back(c);
  }
  return out;
}

// A kernel in an activity buffer CUPTI holds and a traced driver API call:
// both are in the trace file once stop_profiling has returned, whether the
// collector shares the annotator's helper or has one of its own.
TEST(ProfilerGpuTest, RecordsOfTheRunAreInTheTraceAtStop) {
  const ConfigMap placements[] = {{}, {{"SharedAnnotations", "0"}, {"SharedBuffers", "0"}}};
  for (const ConfigMap& placement : placements) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      fake_cupti::ScopedReset reset;
      QVProf& p = QVProf::instance();
      Status s = p.configure(GpuConfig(dir.file("trace_%p"), placement));
      ASSERT_TRUE(s.ok()) << s.message();
      ASSERT_TRUE(p.start_profiling().ok());
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, 5,
                                                     "gemm_kernel"),
                0);
      ASSERT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
      AnnotatePair("step");
      s = p.stop_profiling();
      ASSERT_TRUE(s.ok()) << s.message();

      const std::string path = PidTraceFile(dir.path(), getpid());
      std::vector<TraceRecord> kernels, names, api;
      ASSERT_TRUE(GpuRecords(path, cudaevent::CONCURRENT_KERNEL, &kernels));
      ASSERT_TRUE(GpuRecords(path, cudaevent::KERNEL_NAME, &names));
      ASSERT_TRUE(GpuRecords(path, cudaevent::CUDA_API, &api));
      EXPECT_EQ(kernels.size(), 1u);
      std::vector<std::string> texts;
      for (const TraceRecord& r : names) texts.push_back(qvprof_test::NameOf(r));
      EXPECT_NE(std::find(texts.begin(), texts.end(), "gemm_kernel"), texts.end());
      ASSERT_EQ(api.size(), 1u);
      EXPECT_EQ(api[0].pid, static_cast<uint32_t>(getpid()));
      std::vector<qvprof_test::Annotation> anns;
      ASSERT_TRUE(qvprof_test::ReadAnnotations(path, &anns));
      EXPECT_EQ(qvprof_test::BeginTexts(anns), std::vector<std::string>{"step"});
    })) << "placement " << placement.size();
  }
}

// Buffer requests that found no free activity buffer (here while suspended:
// no rotator returns one) make the stop fail with their count, and one
// WARNING line says the same; the next trace starts from none.
TEST(ProfilerGpuTest, RefusedBufferRequestsFailTheStop) {
  TempDir dir;
  std::string err;
  EXPECT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [&] {
        fake_cupti::ScopedReset reset;
        QVProf& p = QVProf::instance();
        Status s = p.configure(GpuConfig(dir.file("trace_%p")));
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_TRUE(p.start_profiling().ok());
        ASSERT_TRUE(p.suspend_profiling().ok());
        for (int i = 0; i < 20; ++i) ASSERT_NE(FAKE_CUPTI(fake_cupti_request_buffer)(0), nullptr);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(0), nullptr);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(0), nullptr);
        s = p.stop_profiling();
        EXPECT_EQ(s.code(), error::FAILURE);
        EXPECT_EQ(s.message().rfind("2 GPU activity buffer requests were refused", 0), 0u)
            << s.message();
        ASSERT_TRUE(p.start_profiling().ok());
        s = p.stop_profiling();
        EXPECT_TRUE(s.ok()) << s.message();
      },
      &err))
      << err;
  size_t warnings = 0;
  for (const auto& l : qvprof_test::ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (l.level == "WARNING" && l.message.find("buffer requests were refused") != std::string::npos) {
      EXPECT_EQ(l.message.rfind("2 GPU activity buffer requests were refused", 0), 0u)
          << l.message;
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u) << err;
}

// A fork through the core's handlers, following or not: the child makes no
// CUPTI call at all (also when it stops, or exits while active), and the
// parent's GPU capture goes on.
TEST(ProfilerGpuTest, ForkedChildMakesNoCuptiCall) {
  enum End { kStop, kExit };
  struct Case {
    const char* follow;
    End end;
  } cases[] = {{"0", kStop}, {"1", kStop}, {"1", kExit}};
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's runtime has no fork handlers: a collector
    // thread still in its start-up at the fork can leave an allocator lock
    // taken in the child, whose exit-time frees would then wait for ever.
    // The exit of the child runs in the normal build only.
    if (c.end == kExit) continue;
#endif
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      fake_cupti::ScopedReset reset;
      QVProf& p = QVProf::instance();
      Status s = p.configure(GpuConfig(dir.file("trace_%p"), {{"EnableForkFollow", c.follow}}));
      ASSERT_TRUE(s.ok()) << s.message();
      ASSERT_TRUE(p.start_profiling().ok());
      const pid_t child = fork();
      if (child == 0) {
        EXPECT_EQ(p.is_active(), c.follow[0] == '1');
        AnnotatePair("child");
        // The exit of an active following child is what is tested here: it
        // stops the GPU collector, which must forget, not end, the parent's
        // CUPTI session.
        if (c.end == kExit && !::testing::Test::HasFailure()) exit(0);
        if (p.is_active()) {
          EXPECT_TRUE(p.stop_profiling().ok());
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      ASSERT_GT(child, 0);
      EXPECT_TRUE(qvprof_test::WaitForChild(child, 60));
      EXPECT_EQ(fake_cupti::CountByPid(child), 0u);
      // The parent is still subscribed and records.
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
      s = p.stop_profiling();
      ASSERT_TRUE(s.ok()) << s.message();
      std::vector<TraceRecord> api;
      ASSERT_TRUE(GpuRecords(PidTraceFile(dir.path(), getpid()), cudaevent::CUDA_API, &api));
      EXPECT_EQ(api.size(), 1u);
      if (c.follow[0] == '1') {
        std::vector<qvprof_test::Annotation> anns;
        ASSERT_TRUE(qvprof_test::ReadAnnotations(PidTraceFile(dir.path(), child), &anns));
        EXPECT_EQ(qvprof_test::BeginTexts(anns), std::vector<std::string>{"child"});
      }
    })) << "EnableForkFollow " << c.follow << (c.end == kExit ? ", exit" : ", stop");
  }
}

// A child forked while a stop of another thread is held inside CUPTI is
// inert: its copy of the GPU collector is half stopped, and the child never
// touches it. CUPTI's callbacks in the child (a buffer request, a driver API
// call) find nothing of the collector: they hand out none of its buffers,
// record nothing and make no CUPTI call.
TEST(ProfilerGpuTest, InertChildLeavesTheCollectorAlone) {
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    fake_cupti::ScopedReset reset;
    QVProf& p = QVProf::instance();
    Status s = p.configure(GpuConfig(dir.file("trace_%p"), {{"EnableForkFollow", "1"}}));
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(p.start_profiling().ok());
    // This thread's callback bookkeeping exists before the fork: the child
    // allocates nothing for it.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
    // The stop's first CUPTI call: turning the driver API domain off.
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 0, 1);
    std::thread stopper([&p] { EXPECT_TRUE(p.stop_profiling().ok()); });
    ASSERT_TRUE(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 1, 20000));
    const pid_t child = fork();
    if (child == 0) {
      const bool inert = process_inert();
      const bool no_buffer = FAKE_CUPTI(fake_cupti_request_buffer)(FAKE_CUPTI_FORCE) == nullptr;
      FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0);
      _exit((inert ? 0 : 1) | (no_buffer ? 0 : 2));
    }
    ASSERT_GT(child, 0);
    // 1: not inert; 2: the collector's pool handed out a buffer.
    EXPECT_EQ(qvprof_test::WaitForChildExitCode(child, 60), 0);
    EXPECT_EQ(OpsOf(child).size(), 0u);
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_ENABLE_DOMAIN);
    stopper.join();
    std::vector<TraceRecord> api;
    ASSERT_TRUE(GpuRecords(PidTraceFile(dir.path(), getpid()), cudaevent::CUDA_API, &api));
    EXPECT_EQ(api.size(), 1u);
    EXPECT_EQ(qvprof_test::TraceFiles(dir.path(), true).size(), 1u);
  }));
}

// A process that exits while profiling ends its CUPTI session on the way
// out (domain off, unsubscribed, every kind disabled) and exits normally.
TEST(ProfilerGpuTest, ExitWhileActiveEndsTheCuptiSession) {
  fake_cupti::ScopedReset reset;
  TempDir dir;
  pid_t exiting = 0;
  EXPECT_TRUE(RunInChild([&] {
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(GpuConfig(dir.file("trace_%p"))).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, 9,
                                                   "last_kernel"),
              0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
    AnnotatePair("last");
    exit(0);
  }));
  for (const FakeCuptiCall& c : fake_cupti::Calls(FAKE_CUPTI_OP_SUBSCRIBE)) exiting = c.pid;
  ASSERT_NE(exiting, 0);
  const std::vector<FakeCuptiCall> ops = OpsOf(exiting);
  size_t enabled = 0, disabled = 0, unsubscribed = 0;
  for (const FakeCuptiCall& c : ops) {
    // (The walk of a buffer ends on CUPTI's "no more records".)
    if (c.op != FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD) {
      EXPECT_EQ(c.result, 0u) << "op " << c.op;
    }
    enabled += c.op == FAKE_CUPTI_OP_ACTIVITY_ENABLE;
    disabled += c.op == FAKE_CUPTI_OP_ACTIVITY_DISABLE;
    unsubscribed += c.op == FAKE_CUPTI_OP_UNSUBSCRIBE;
  }
  EXPECT_GT(enabled, 0u);
  EXPECT_EQ(disabled, enabled);
  EXPECT_EQ(unsubscribed, 1u);
  // What the run recorded is in the trace, the kernel CUPTI still held too.
  const std::string path = PidTraceFile(dir.path(), exiting);
  std::vector<qvprof_test::Annotation> anns;
  ASSERT_TRUE(qvprof_test::ReadAnnotations(path, &anns));
  EXPECT_EQ(qvprof_test::BeginTexts(anns), std::vector<std::string>{"last"});
  std::vector<TraceRecord> kernels, api;
  ASSERT_TRUE(GpuRecords(path, cudaevent::CONCURRENT_KERNEL, &kernels));
  ASSERT_TRUE(GpuRecords(path, cudaevent::CUDA_API, &api));
  EXPECT_EQ(kernels.size(), 1u);
  EXPECT_EQ(api.size(), 1u);
}

// Both collectors at once (the fake CUPTI and cpu-clock sampling) through
// start, suspend, resume and stop: every step succeeds and both trace files
// are valid, with GPU records of both parts of the run.
TEST(ProfilerGpuTest, BothCollectorsThroughSuspendAndResume) {
  QVP_REQUIRE_PERF();
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    fake_cupti::ScopedReset reset;
    ConfigMap extra = {{"EnablePerf", "1"}};
    SectionedConfig config = GpuConfig(dir.file("trace_%p"), extra);
    config["QVPROF"]["BucketCount"] = "8";
    config["PERF"] = {{"EventConfigs", qvprof_test::CpuClockSetting()}};
    QVProf& p = QVProf::instance();
    Status s = p.configure(config);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(p.start_profiling().ok());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
    AnnotatePair("first");
    s = p.suspend_profiling();
    ASSERT_TRUE(s.ok()) << s.message();
    s = p.resume_profiling();
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(kLaunchKernel, "cuLaunchKernel", 0), 3);
    AnnotatePair("second");
    s = p.stop_profiling();
    ASSERT_TRUE(s.ok()) << s.message();

    const std::vector<std::string> files = qvprof_test::TraceFiles(dir.path());
    ASSERT_GE(files.size(), 1u);
    EXPECT_EQ(qvprof_test::TraceFiles(dir.path(), true), files);
    size_t api_records = 0;
    std::vector<std::string> begins;
    for (const std::string& f : files) {
      std::vector<TraceRecord> api;
      ASSERT_TRUE(GpuRecords(f, cudaevent::CUDA_API, &api));
      api_records += api.size();
      std::vector<qvprof_test::Annotation> anns;
      ASSERT_TRUE(qvprof_test::ReadAnnotations(f, &anns));
      for (const std::string& t : qvprof_test::BeginTexts(anns)) begins.push_back(t);
    }
    EXPECT_EQ(api_records, 2u);
    EXPECT_EQ(begins, (std::vector<std::string>{"first", "second"}));
  }));
}

}  // namespace
}  // namespace qvprofiler

#endif  // QVP_HAVE_FAKE_CUPTI
