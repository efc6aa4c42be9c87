// Profiling control of the process-wide profiler: statuses of start, stop,
// suspend and resume in every state, the order in which the parts are
// driven, roll-back of a failed start, dropped records, and process exit in
// every state. Each scenario runs in its own child process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/env.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::AnnotatePair;
using qvprof_test::Annotation;
using qvprof_test::BeginTexts;
using qvprof_test::CountOccurrences;
using qvprof_test::ReadAnnotations;
using qvprof_test::ReadTwoTraces;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;
using qvprof_test::TraceFiles;

// A collector that logs its calls and fails the operation it is told to.
class FakeCollector : public QVPDataCollectorBase {
 public:
  FakeCollector(const std::string& name, std::vector<std::string>* log)
      : QVPDataCollectorBase(name, nullptr, nullptr), log_(log) {}
  Status start_profiling() override { return op("start"); }
  Status stop_profiling() override { return op("stop"); }
  Status suspend_profiling() override { return op("suspend"); }
  Status resume_profiling() override { return op("resume"); }
  Status configure(const ConfigMap&) override { return op("configure"); }
  std::string fail;

 private:
  Status op(const std::string& what) {
    log_->push_back(m_name + "." + what);
    if (what == fail) return Status(error::FAILURE, m_name + " " + what + " failed");
    return Status::OK();
  }
  std::vector<std::string>* log_;
};

TEST(ProfilerControlTest, UnconfiguredProfiler) {
  ASSERT_TRUE(RunInChild([] {
    QVProf& p = QVProf::instance();
    Status start = p.start_profiling();
    EXPECT_EQ(start.code(), error::FAILURE);
    EXPECT_EQ(start.message(), "Profiler is not configured. Call configure(...) first");
    EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
    EXPECT_TRUE(p.suspend_profiling().ok());
    Status resume = p.resume_profiling();
    EXPECT_EQ(resume.code(), error::FAILURE);
    EXPECT_EQ(resume.message(), "Profiler is not configured. Call configure(...) first");
    EXPECT_FALSE(p.is_active());
    // Annotating through the profiler before configure records nothing and
    // still hands out unique ids.
    const uint64_t first = p.annotate_begin("a");
    EXPECT_EQ(p.annotate_begin(std::string("b")), first + 1);
    p.annotate_end(first);
    p.annotate_marker("m", 1);
  }));
}

// Every transition and its status; the suspended trace continues in the same
// file, a stopped one is never reopened, and a new start makes a new file.
TEST(ProfilerControlTest, StartStopSuspendResume) {
  TempDir dir;
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
        EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");
        Status r = p.resume_profiling();
        EXPECT_EQ(r.code(), error::FAILED_PRECONDITION);  // never started
        EXPECT_FALSE(p.is_active());

        ASSERT_TRUE(p.start_profiling().ok());
        EXPECT_TRUE(p.is_active());
        const std::string first = p.trace_filename();
        Status twice = p.start_profiling();
        EXPECT_EQ(twice.code(), error::FAILED_PRECONDITION);
        EXPECT_EQ(twice.message(), "Profiling is still running");
        AnnotatePair("running");

        ASSERT_TRUE(p.suspend_profiling().ok());
        EXPECT_FALSE(p.is_active());
        EXPECT_TRUE(p.is_suspended());
        EXPECT_TRUE(p.suspend_profiling().ok());  // inactive: nothing
        AnnotatePair("suspended");

        ASSERT_TRUE(p.resume_profiling().ok());
        EXPECT_TRUE(p.is_active());
        EXPECT_EQ(p.trace_filename(), first);
        EXPECT_EQ(p.resume_profiling().message(), "Profiling is already active!");
        AnnotatePair("resumed");
        ASSERT_TRUE(p.stop_profiling().ok());
        EXPECT_FALSE(p.is_active());
        EXPECT_FALSE(p.is_suspended());

        // Resuming a stopped trace changes nothing.
        const std::string before = qvprof_test::ReadFile(first);
        Status after_stop = p.resume_profiling();
        EXPECT_EQ(after_stop.code(), error::FAILED_PRECONDITION);
        EXPECT_NE(after_stop.message().find("not suspended"), std::string::npos);
        EXPECT_FALSE(p.is_active());
        EXPECT_EQ(qvprof_test::ReadFile(first), before);
        EXPECT_EQ(p.stop_profiling().message(), "Profiling not running");

        ASSERT_TRUE(p.start_profiling().ok());
        EXPECT_NE(p.trace_filename(), first);
        AnnotatePair("second");
        ASSERT_TRUE(p.stop_profiling().ok());
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "Couldn't find any library with annotations"), 2u) << err;
  EXPECT_EQ(CountOccurrences(err, "Can't find libraries with annotations"), 2u) << err;

  std::vector<Annotation> first, second;
  ASSERT_TRUE(ReadTwoTraces(dir.path(), &first, &second));
  // The clock-offset record comes first, written at configure.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].type, annotations::TIME_MARKER);
  EXPECT_EQ(first[0].payload.size(), 256u);
  EXPECT_EQ(BeginTexts(first), (std::vector<std::string>{"running", "suspended", "resumed"}));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(first));
  EXPECT_EQ(BeginTexts(second), (std::vector<std::string>{"second"}));
}

// A start after a suspend completes the suspended trace (with what was
// annotated while suspended) and records a new one.
TEST(ProfilerControlTest, StartAfterSuspendCompletesTheSuspendedTrace) {
  TempDir dir;
  ASSERT_TRUE(RunInChild([&dir] {
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    AnnotatePair("before");
    ASSERT_TRUE(p.suspend_profiling().ok());
    AnnotatePair("while suspended");
    const std::string first = p.trace_filename();
    ASSERT_TRUE(p.start_profiling().ok());
    EXPECT_TRUE(p.is_active());
    EXPECT_FALSE(p.is_suspended());
    EXPECT_NE(p.trace_filename(), first);
    AnnotatePair("after");
    ASSERT_TRUE(p.stop_profiling().ok());
  }));
  std::vector<Annotation> a, b;
  ASSERT_TRUE(ReadTwoTraces(dir.path(), &a, &b));
  EXPECT_EQ(BeginTexts(a), (std::vector<std::string>{"before", "while suspended"}));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(a));
  EXPECT_EQ(BeginTexts(b), (std::vector<std::string>{"after"}));
}

// The parts are driven in their orders; a failed start stops what it had
// started, in reverse order, and a later start succeeds; a failed resume
// leaves the trace suspended.
TEST(ProfilerControlTest, CollectorOrderAndRollBack) {
  TempDir dir;
  ASSERT_TRUE(RunInChild([&dir] {
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
    // Never freed: the profiler stops its collectors again at exit.
    static auto* const log_storage = new std::vector<std::string>();
    std::vector<std::string>& log = *log_storage;
    auto* gpu = new FakeCollector("GPU", &log);
    auto* cpu = new FakeCollector("CPU", &log);
    p.set_collectors_for_testing(gpu, cpu);

    cpu->fail = "start";
    Status s = p.start_profiling();
    EXPECT_EQ(s.message(), "CPU start failed");
    EXPECT_EQ(log, (std::vector<std::string>{"GPU.start", "CPU.start", "GPU.stop"}));
    EXPECT_FALSE(p.is_active());
    EXPECT_FALSE(p.writer()->recording());

    log.clear();
    gpu->fail = "start";
    EXPECT_EQ(p.start_profiling().message(), "GPU start failed");
    EXPECT_EQ(log, (std::vector<std::string>{"GPU.start"}));
    EXPECT_FALSE(p.writer()->recording());

    log.clear();
    gpu->fail = cpu->fail = "";
    ASSERT_TRUE(p.start_profiling().ok());
    EXPECT_TRUE(p.writer()->recording());
    ASSERT_TRUE(p.suspend_profiling().ok());
    EXPECT_FALSE(p.writer()->recording());

    cpu->fail = "resume";
    EXPECT_EQ(p.resume_profiling().message(), "CPU resume failed");
    EXPECT_TRUE(p.is_suspended());
    EXPECT_FALSE(p.writer()->recording());
    cpu->fail = "";
    ASSERT_TRUE(p.resume_profiling().ok());
    gpu->fail = "stop";  // only logged
    ASSERT_TRUE(p.stop_profiling().ok());
    EXPECT_EQ(log, (std::vector<std::string>{"GPU.start", "CPU.start", "GPU.suspend", "CPU.suspend",
                                             "GPU.resume", "CPU.resume", "GPU.suspend",
                                             "GPU.resume", "CPU.resume", "GPU.stop", "CPU.stop"}));
  }));
  for (const std::string& f : TraceFiles(dir.path())) {
    std::vector<Annotation> anns;
    EXPECT_TRUE(ReadAnnotations(f, &anns));
  }
}

// While the writer is suspended and the buffers are full, annotating gives
// up within the bound instead of blocking the thread that would resume; the
// loss is reported once, at stop, which returns a FAILURE naming it.
TEST(ProfilerControlTest, ProducersGiveUpWhileSuspended) {
  TempDir dir;
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&dir] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"), 2)).ok());
        ASSERT_TRUE(p.start_profiling().ok());
        ASSERT_TRUE(p.suspend_profiling().ok());
        const std::string big(60000, 'b');
        for (int i = 0; i < 80; ++i) p.annotate_begin(big);  // about 5 MB into 2 MB of buffers
        EXPECT_GT(p.dropped_records(), 0u);
        ASSERT_TRUE(p.resume_profiling().ok());
        AnnotatePair("after");
        Status stop = p.stop_profiling();
        EXPECT_EQ(stop.code(), error::FAILURE);
        EXPECT_EQ(stop.message().find(std::to_string(p.dropped_records()) + " records were dropped"),
                  0u)
            << stop.message();
        EXPECT_FALSE(p.is_active());
        std::cerr << "DROPPED=" << p.dropped_records() << "\n";
      },
      &err, 60));
  EXPECT_EQ(CountOccurrences(err, "records were dropped since profiling started"), 1u) << err;
  const size_t at = err.find("DROPPED=");
  ASSERT_NE(at, std::string::npos);
  const std::string dropped = err.substr(at + 8, err.find('\n', at) - at - 8);
  EXPECT_NE(err.find("| " + dropped + " records were dropped"), std::string::npos) << err;

  std::vector<std::string> files = TraceFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(files[0], &anns));
  const auto begins = BeginTexts(anns);
  EXPECT_EQ(begins.back(), "after");
  EXPECT_EQ(begins.size() + std::stoul(dropped), 81u);
}

// Fails the next fsync or close of a trace file with EIO, as network and
// FUSE file systems report deferred write errors.
class FlushFailingEnv : public Env {
 public:
  int Fsync(int fd) override {
    if (fsync_failures.load() > 0 && fsync_failures.fetch_sub(1) > 0) {
      errno = EIO;
      return -1;
    }
    return Env::Fsync(fd);
  }
  int Close(int fd) override {
    const int rc = Env::Close(fd);
    if (rc == 0 && close_failures.load() > 0 && close_failures.fetch_sub(1) > 0) {
      errno = EIO;
      return -1;
    }
    return rc;
  }
  std::atomic<int> fsync_failures{0};
  std::atomic<int> close_failures{0};
};

// A flush to disk that fails while suspending (by the script, or before a
// fork) leaves the profiler in the writer's state: suspended and resumable,
// or, around a fork, recording on. Nothing is lost, and the stop reports the
// failed flush.
TEST(ProfilerControlTest, FailedFlushWhileSuspending) {
  struct Case {
    const char* name;
    bool fsync;  // else close
    bool fork;   // the suspend before a fork, else the script's suspend
  } cases[] = {
      {"fsync, suspend", true, false},
      {"close, suspend", false, false},
      {"fsync, fork", true, true},
      {"close, fork", false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      static FlushFailingEnv* const env = new FlushFailingEnv();
      QVProf& p = QVProf::instance();
      p.set_env_for_testing(env);
      ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
      ASSERT_TRUE(p.start_profiling().ok());
      AnnotatePair("a");
      (c.fsync ? env->fsync_failures : env->close_failures).store(1);
      if (c.fork) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30));
        EXPECT_TRUE(p.is_active());
        EXPECT_TRUE(p.writer()->recording());
      } else {
        Status s = p.suspend_profiling();
        EXPECT_EQ(s.code(), error::FAILURE);
        EXPECT_NE(s.message().find("Input/output error"), std::string::npos) << s.message();
        EXPECT_FALSE(p.is_active());
        EXPECT_TRUE(p.is_suspended());
        EXPECT_FALSE(p.writer()->recording());
        AnnotatePair("b");
        Status r = p.resume_profiling();
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_TRUE(p.is_active());
      }
      AnnotatePair("c");
      Status stop = p.stop_profiling();
      EXPECT_EQ(stop.code(), error::FAILURE);
      EXPECT_NE(stop.message().find("Input/output error"), std::string::npos) << stop.message();
      EXPECT_FALSE(p.is_active());
      EXPECT_FALSE(p.is_suspended());
      EXPECT_EQ(p.dropped_records(), 0u);
    })) << c.name;
    std::vector<std::string> files = TraceFiles(dir.path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    std::vector<Annotation> anns;
    ASSERT_TRUE(ReadAnnotations(files[0], &anns)) << c.name;
    const std::vector<std::string> texts =
        c.fork ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"a", "b", "c"};
    EXPECT_EQ(BeginTexts(anns), texts) << c.name;
    EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns)) << c.name;
  }
}

// Process exit in every state returns normally and completes what should be
// completed: a running or suspended trace ends as a complete, valid file.
TEST(ProfilerControlTest, ExitInEveryState) {
  struct Case {
    const char* name;
    void (*body)(const std::string& pattern);
    std::vector<std::string> texts;  // BEGIN texts of the one file; none: no file
  } cases[] = {
      {"never configured", [](const std::string&) { QVProf::instance(); }, {}},
      {"configured",
       [](const std::string& pattern) {
         ASSERT_TRUE(QVProf::instance().configure(SmallConfig(pattern)).ok());
         AnnotatePair("a");
       },
       {}},
      {"active",
       [](const std::string& pattern) {
         ASSERT_TRUE(QVProf::instance().configure(SmallConfig(pattern)).ok());
         ASSERT_TRUE(QVProf::instance().start_profiling().ok());
         AnnotatePair("a");
       },
       {"a"}},
      {"suspended",
       [](const std::string& pattern) {
         QVProf& p = QVProf::instance();
         ASSERT_TRUE(p.configure(SmallConfig(pattern)).ok());
         ASSERT_TRUE(p.start_profiling().ok());
         AnnotatePair("a");
         ASSERT_TRUE(p.suspend_profiling().ok());
         AnnotatePair("b");
       },
       {"a", "b"}},
      {"suspended, hosted",
       [](const std::string& pattern) {
         setenv("QV_CURRENT_HOST", "algo-1", 1);
         setenv("QVP_OUTPUT_FILE_NAME", pattern.c_str(), 1);
         QVProf& p = QVProf::instance();
         ASSERT_TRUE(p.configure(SmallConfig("ignored")).ok());
         ASSERT_TRUE(p.start_profiling().ok());
         AnnotatePair("a");
         ASSERT_TRUE(p.suspend_profiling().ok());
         AnnotatePair("b");
       },
       {"a", "b"}},
      {"after a failed start",
       [](const std::string& pattern) {
         QVProf& p = QVProf::instance();
         ASSERT_TRUE(p.configure(SmallConfig(pattern + "/missing/t")).ok());
         EXPECT_FALSE(p.start_profiling().ok());
         AnnotatePair("a");
       },
       {}},
      {"active, a thread still annotating through the table",
       [](const std::string& pattern) {
         QVProf& p = QVProf::instance();
         ASSERT_TRUE(p.configure(SmallConfig(pattern)).ok());
         ASSERT_TRUE(p.start_profiling().ok());
         AnnotatePair("a");
         static std::atomic<bool> started{false};  // outlives the body: the thread runs on
         std::thread([] {
           for (;;) {
             instrumentation_funcs.annotation_end_fptr(
                 instrumentation_funcs.annotation_start_fptr("lib", 3));
             started.store(true);
           }
         }).detach();
         while (!started.load()) std::this_thread::yield();
       },
       {"a"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string pattern = dir.file("trace_%p");
    EXPECT_TRUE(RunInChild([&] { c.body(pattern); }, 60)) << c.name;
    std::vector<std::string> files = TraceFiles(dir.path(), true);
    if (c.texts.empty()) {
      EXPECT_TRUE(files.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].find(".tmp"), std::string::npos) << c.name;
    std::vector<Annotation> anns;
    ASSERT_TRUE(ReadAnnotations(files[0], &anns)) << c.name;
    std::vector<std::string> texts;
    for (const std::string& t : BeginTexts(anns)) {
      if (t != "lib") texts.push_back(t);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 1)) << c.name;
    // The dump tool, when built, finds the file sound too.
    const char* bin = getenv("QVPROF_TEST_BINARY_DIR");
    const std::string dump = bin ? std::string(bin) + "/qvprof-dump" : std::string();
    if (!dump.empty() && access(dump.c_str(), X_OK) == 0) {
      EXPECT_EQ(system((dump + " " + files[0] + " >/dev/null").c_str()), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvprofiler
