// The exit-time stop leaves the profiler's parts alone, and returns at once,
// where a thread may still use them: exit() called inside a control
// operation of the exiting thread (from a signal handler), and a control
// operation of another thread that does not end in time. The profiler's
// threads then run on until the process ends, and nothing they read may be
// freed under them. A forked child that follows the fork runs the idle
// flush thread, which reads the profiler's idle flusher (its helper list,
// its writer callback): an exit handler that runs after the exit-time stop
// annotates, and the idle flush must still hand that buffer to the writer.
// A flusher freed under its thread fails that, and the address sanitizer
// reports it.
//
// The third such return, in an inert child, has no thread to test: the
// parent's threads do not survive the fork, and an inert child starts none.
//
// Each scenario runs in its own child process, which forks the following
// child that exits. Like every program that is not a concurrency test, it is
// built in the normal and AddressSanitizer builds only (its scenario forks
// while the writer thread runs, which the ThreadSanitizer runtime does not
// survive in the child).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

// The following child exits with the profiler's threads running and its
// parts kept: the leak check at its exit would report them.
static bool g_skip_leak_check = false;
extern "C" int __lsan_is_turned_off() { return g_skip_leak_check ? 1 : 0; }

namespace qvprofiler {
namespace {

enum class Hold { kExitFromSignal, kOtherThreadStuck };

// What the CPU collector's suspend does in the following child.
std::atomic<int> g_hold{-1};
std::atomic<bool> g_in_suspend{false};

void ExitFromSignal(int) { exit(0); }

// A CPU collector without threads of its own whose suspend is where the
// control operation is held: there the idle flush still runs (a suspend
// stops it after the collectors).
class HoldingCollector : public QVPDataCollectorBase {
 public:
  HoldingCollector(const std::string& name, const CollectorPlacement& where)
      : QVPDataCollectorBase(name, where.to_fill, where.to_write) {
    if (where.helper) m_helper = where.helper;
  }
  Status start_profiling() override { return Status::OK(); }
  Status stop_profiling() override { return Status::OK(); }
  Status resume_profiling() override { return Status::OK(); }
  Status configure(const ConfigMap&) override { return Status::OK(); }
  Status suspend_profiling() override {
    g_in_suspend.store(true);
    if (g_hold.load() == static_cast<int>(Hold::kExitFromSignal)) {
      raise(SIGUSR1);  // its handler exits the process
    } else if (g_hold.load() == static_cast<int>(Hold::kOtherThreadStuck)) {
      // Never released: the process exits meanwhile.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return Status::OK();
  }
};

// Set in the following child before it exits.
std::atomic<bool> g_check_at_exit{false};
QVPAnnotator* g_annotator = nullptr;
QVPFileWriter* g_writer = nullptr;

// Registered before the profiler exists, so it runs after the exit-time
// stop: annotates, then waits until the idle flush has handed the buffer to
// the writer and the writer has written it.
void AnnotateAfterTheStop() {
  if (!g_check_at_exit.load()) return;
  g_annotator->annotate_end(g_annotator->annotate_begin("after the stop", 14));
  const std::shared_ptr<QVPBufferRecordHelper>& helper = g_annotator->helper();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (helper->current_fill().bytes == 0 && g_writer->written_through()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ProfilerExitThreadsTest, IdleFlushOutlivesAnExitThatLeavesThePartsAlone) {
  struct Case {
    const char* name;
    Hold hold;
    const char* log_line;
  } const cases[] = {
      {"exit from a signal handler inside a suspend", Hold::kExitFromSignal,
       "The process exits inside a profiler operation of the exiting thread"},
      {"a suspend of another thread that does not end", Hold::kOtherThreadStuck,
       "A profiler operation of another thread did not end within 1 s at exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvprof_test::TempDir dir;
    auto scenario = [&] {
      g_skip_leak_check = true;
      atexit(AnnotateAfterTheStop);
      set_collector_factory_for_testing(
          [](CollectorKind, const std::string& name, const CollectorPlacement& where) {
            return new HoldingCollector(name, where);
          });
      QVProf& p = QVProf::instance();
      QVProf::set_exit_wait_for_testing(1);
      ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                       {{"EnablePerf", "1"},
                                                        {"EnableForkFollow", "1"}}))
                      .ok());
      ASSERT_TRUE(p.start_profiling().ok());
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        // The following child: its trace started, and its idle flush with
        // it; an annotation lets the flush hand buffers over.
        if (!p.is_active()) _exit(2);
        qvprof_test::AnnotatePair("child");
        g_annotator = p.annotator();
        g_writer = p.writer();
        g_check_at_exit.store(true);
        g_hold.store(static_cast<int>(c.hold));
        if (c.hold == Hold::kExitFromSignal) {
          signal(SIGUSR1, ExitFromSignal);
          p.suspend_profiling();
          _exit(3);  // not reached: the handler exits
        }
        std::thread([&p] { p.suspend_profiling(); }).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!g_in_suspend.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        exit(g_in_suspend.load() ? 0 : 4);
      }
      ASSERT_GT(pid, 0);
      EXPECT_EQ(qvprof_test::WaitForChildExitCode(pid, 60), 0);
      qvprof_test::WriteFile(dir.file("child_pid"), std::to_string(pid));
    };
    std::string err;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(scenario, &err, 90)) << err;
    EXPECT_NE(err.find(c.log_line), std::string::npos) << err;
    // The following child's file holds what it annotated after the stop:
    // the idle flush handed it over and the writer wrote it.
    const std::string child = qvprof_test::ReadFile(dir.file("child_pid"));
    ASSERT_FALSE(child.empty());
    std::string file;
    for (const std::string& f : qvprof_test::TraceFiles(dir.path(), true)) {
      if (f.find("trace_" + child + "_") != std::string::npos) file = f;
    }
    ASSERT_FALSE(file.empty()) << "no trace file of the following child";
    std::vector<qvprof_test::Annotation> anns;
    ASSERT_TRUE(qvprof_test::ReadAnnotations(file, &anns)) << file;
    EXPECT_EQ(qvprof_test::BeginTexts(anns),
              (std::vector<std::string>{"child", "after the stop"}));
  }
}

}  // namespace
}  // namespace qvprofiler
