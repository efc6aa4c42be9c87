// The CPU collector through the profiler core: software cpu-clock sampling
// on the shared helper and on one helper per CPU (with the pool check), and
// a fork-following child that samples into its own trace. Each scenario
// runs in its own child process.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::AnnotatePair;
using qvprof_test::PidTraceFile;
using qvprof_test::RunInChild;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;

uint64_t ProcessCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Burns `ms` milliseconds of CPU time (not wall time: on a loaded machine a
// sampled process gets samples in proportion to the CPU it used), annotating
// a pair now and then.
void BurnAndAnnotate(int ms, const char* text) {
  volatile uint64_t sink = 0;
  const uint64_t end = ProcessCpuNanos() + static_cast<uint64_t>(ms) * 1000000ull;
  for (int i = 0; ProcessCpuNanos() < end; ++i) {
    for (int k = 0; k < 20000; ++k) sink = sink + static_cast<uint64_t>(k) * 7;
    if (i % 16 == 0) AnnotatePair(text);
  }
}

// The configuration of these tests: cpu-clock sampling every 100 us.
SectionedConfig PerfConfig(const std::string& pattern, int buckets, ConfigMap extra = {},
                           ConfigMap perf = {}) {
  extra["EnablePerf"] = "1";
  extra["EnableCuda"] = "0";
  SectionedConfig config = SmallConfig(pattern, buckets, extra);
  perf["EventConfigs"] = "1,0,100000,743,0,0,0";
  config["PERF"] = perf;
  return config;
}

struct Counts {
  uint64_t samples = 0;      // CPU samples of `pid`
  uint64_t other_pids = 0;   // CPU samples of any other process
  uint64_t begins = 0;       // BEGIN annotations
};

::testing::AssertionResult CountTrace(const std::string& path, uint32_t pid, Counts* out) {
  TraceFileContents contents;
  Status s = read_trace_file(path, &contents);
  if (!s.ok()) return ::testing::AssertionFailure() << path << ": " << s.message();
  for (const TraceRecord& r : contents.records) {
    if (r.hw_type == CPU && r.event_type == perfevent::SAMPLE) {
      (r.pid == pid ? out->samples : out->other_pids) += 1;
    } else if (r.hw_type == ANNOTATION && r.event_type == annotations::BEGIN) {
      out->begins += 1;
    }
  }
  return ::testing::AssertionSuccess();
}

// Forks a child that follows the fork: it burns 100 ms annotating "child",
// stops profiling and leaves. Returns its pid (in the parent).
pid_t ForkFollowingChild(QVProf& p) {
  const pid_t child = fork();
  if (child == 0) {
    EXPECT_TRUE(p.is_active());
    BurnAndAnnotate(100, "child");
    Status cs = p.stop_profiling();
    EXPECT_TRUE(cs.ok()) << cs.message();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return child;
}

// Waits for the child, burns `parent_ms` annotating "parent", stops
// profiling, and counts the parent's and the child's (first) traces.
::testing::AssertionResult FinishAndCount(QVProf& p, const TempDir& dir, pid_t child,
                                          int parent_ms, Counts* parent, Counts* kid) {
  if (child <= 0) return ::testing::AssertionFailure() << "fork failed";
  ::testing::AssertionResult waited = qvprof_test::WaitForChild(child, 90);
  BurnAndAnnotate(parent_ms, "parent");
  Status s = p.stop_profiling();
  if (!waited) return waited;
  if (!s.ok()) return ::testing::AssertionFailure() << "stop: " << s.message();
  ::testing::AssertionResult r = CountTrace(PidTraceFile(dir.path(), getpid()), getpid(), parent);
  return r ? CountTrace(PidTraceFile(dir.path(), child), child, kid) : r;
}

// Samples and annotations land in one trace, through the default shared
// helper.
TEST(ProfilerCpuTest, SamplesAndAnnotationsInOneTrace) {
  QVP_REQUIRE_PERF();
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    QVProf& p = QVProf::instance();
    Status s = p.configure(PerfConfig(dir.file("trace_%p"), 8));
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_NE(p.perf_collector(), nullptr);
    ASSERT_TRUE(p.start_profiling().ok());
    BurnAndAnnotate(100, "work");
    s = p.stop_profiling();
    ASSERT_TRUE(s.ok()) << s.message();
    Counts c;
    ASSERT_TRUE(CountTrace(PidTraceFile(dir.path(), getpid()), getpid(), &c));
    EXPECT_GT(c.samples, 0u);
    EXPECT_GT(c.begins, 0u);
    EXPECT_EQ(c.other_pids, 0u);
  }));
}

// One helper per CPU (nothing shared): configure names the pool size and
// the helpers when the pool is too small, and works with one to spare.
TEST(ProfilerCpuTest, HelperPerCpuNeedsABigEnoughPool) {
  QVP_REQUIRE_PERF();
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    const int helpers = get_nprocs_conf() + 1;  // one per CPU and the annotator's
    const ConfigMap core = {{"SharedAnnotations", "0"}, {"SharedBuffers", "0"}};
    const ConfigMap perf = {{"SingleWorker", "0"}, {"SharedBuckets", "0"}};
    QVProf& p = QVProf::instance();
    Status s = p.configure(PerfConfig(dir.file("trace_%p"), helpers, core, perf));
    EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << s.message();
    EXPECT_NE(s.message().find("BucketCount " + std::to_string(helpers) + " "), std::string::npos)
        << s.message();
    EXPECT_NE(s.message().find(std::to_string(helpers) + " record helpers need at least " +
                               std::to_string(helpers + 1) + " record buffers"),
              std::string::npos)
        << s.message();
    EXPECT_FALSE(p.is_configured());

    s = p.configure(PerfConfig(dir.file("trace_%p"), helpers + 2, core, perf));
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(p.start_profiling().ok());
    BurnAndAnnotate(100, "work");
    s = p.stop_profiling();
    ASSERT_TRUE(s.ok()) << s.message();
    Counts c;
    ASSERT_TRUE(CountTrace(PidTraceFile(dir.path(), getpid()), getpid(), &c));
    EXPECT_GT(c.samples, 0u);
    EXPECT_GT(c.begins, 0u);
  }));
}

// A fork while sampling, with fork-follow: the child samples itself into a
// trace of its own, the parent samples on; both traces are complete. With
// one helper per CPU the child starts its own helpers on a pool with just
// one buffer to spare. With inherited events the parent's capture samples
// the child into the parent's trace, and the child's trace holds its
// annotations only: every sample is taken once.
TEST(ProfilerCpuTest, ForkFollowChildSamplesIntoItsOwnTrace) {
  QVP_REQUIRE_PERF();
  const int per_cpu_helpers = get_nprocs_conf() + 1;
  struct Case {
    const char* name;
    int buckets;
    ConfigMap core;
    ConfigMap perf;
    bool inherited;
  } cases[] = {
      {"shared helper", 8, {}, {}, false},
      {"helper per CPU", per_cpu_helpers + 1,
       {{"SharedAnnotations", "0"}, {"SharedBuffers", "0"}},
       {{"SingleWorker", "0"}, {"SharedBuckets", "0"}}, false},
      {"inherited events", 8, {}, {{"InheritEvents", "1"}}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      ConfigMap core = c.core;
      core["EnableForkFollow"] = "1";
      QVProf& p = QVProf::instance();
      Status s = p.configure(PerfConfig(dir.file("trace_%p"), c.buckets, core, c.perf));
      ASSERT_TRUE(s.ok()) << s.message();
      ASSERT_TRUE(p.start_profiling().ok());
      BurnAndAnnotate(50, "parent");
      const pid_t child = ForkFollowingChild(p);
      Counts parent, kid;
      ASSERT_TRUE(FinishAndCount(p, dir, child, 50, &parent, &kid));
      EXPECT_GT(parent.samples, 0u);
      if (c.inherited) {
        EXPECT_GT(parent.other_pids, 0u) << "no sample of the child in the parent's trace";
        EXPECT_EQ(kid.samples, 0u);
      } else {
        EXPECT_EQ(parent.other_pids, 0u);
        EXPECT_GT(kid.samples, 0u);
      }
      EXPECT_EQ(kid.other_pids, 0u);
      EXPECT_GT(kid.begins, 0u);
    })) << c.name;
  }
}

// A following child sampled through inherited events that stops and starts
// profiling again opens no capture of its own then either: each of its
// samples is in its parent's trace only, none in any of its own traces.
TEST(ProfilerCpuTest, RestartingInheritedChildIsSampledOnce) {
  QVP_REQUIRE_PERF();
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    QVProf& p = QVProf::instance();
    Status s = p.configure(PerfConfig(dir.file("trace_%p"), 8, {{"EnableForkFollow", "1"}},
                                      {{"InheritEvents", "1"}}));
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(p.start_profiling().ok());
    BurnAndAnnotate(30, "parent");
    const pid_t child = fork();
    if (child == 0) {
      BurnAndAnnotate(50, "child");
      for (int i = 0; i < 2; ++i) {
        Status cs = p.stop_profiling();
        EXPECT_TRUE(cs.ok()) << cs.message();
        cs = p.start_profiling();
        EXPECT_TRUE(cs.ok()) << cs.message();
        BurnAndAnnotate(50, "child");
      }
      Status cs = p.stop_profiling();
      EXPECT_TRUE(cs.ok()) << cs.message();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(child, 90));
    BurnAndAnnotate(30, "parent");
    s = p.stop_profiling();
    ASSERT_TRUE(s.ok()) << s.message();

    Counts parent;
    ASSERT_TRUE(CountTrace(PidTraceFile(dir.path(), getpid()), getpid(), &parent));
    EXPECT_GT(parent.samples, 0u);
    EXPECT_GT(parent.other_pids, 0u) << "no sample of the child in the parent's trace";
    // The child's traces: one from following the fork, one per start.
    const std::string prefix = dir.file("trace_" + std::to_string(child) + "_");
    Counts kid;
    int kid_files = 0;
    for (const std::string& f : qvprof_test::TraceFiles(dir.path())) {
      if (f.compare(0, prefix.size(), prefix) != 0) continue;
      ++kid_files;
      ASSERT_TRUE(CountTrace(f, child, &kid));
    }
    EXPECT_EQ(kid_files, 3);
    EXPECT_EQ(kid.samples, 0u);
    EXPECT_EQ(kid.other_pids, 0u);
    EXPECT_GT(kid.begins, 0u);
  }));
}

// Inherited events follow the thread that opened them (the one that started
// profiling) and the threads it creates afterwards, not the threads that
// existed before. A following child forked by a followed thread is sampled
// into the parent's trace; one forked by any other thread samples itself
// into its own trace. Either way each of its samples is in exactly one
// trace.
TEST(ProfilerCpuTest, InheritedEventsSampleEachChildOnceWhicheverThreadForks) {
  QVP_REQUIRE_PERF();
  enum class Forker {
    kStarter,        // the thread that started profiling
    kStartersChild,  // a thread the starter created after the start
    kOlder,          // a thread created before the start
    kMain,           // the main thread, profiling started on another thread
  };
  struct Case {
    const char* name;
    Forker forker;
    bool in_parent_trace;
  } cases[] = {
      {"forked by the starting thread", Forker::kStarter, true},
      {"forked by a thread the starting thread created after the start", Forker::kStartersChild,
       true},
      {"forked by a thread that existed before the start", Forker::kOlder, false},
      {"started on a helper thread, forked by the main thread", Forker::kMain, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      QVProf& p = QVProf::instance();
      Status s = p.configure(PerfConfig(dir.file("trace_%p"), 8, {{"EnableForkFollow", "1"}},
                                        {{"InheritEvents", "1"}}));
      ASSERT_TRUE(s.ok()) << s.message();
      auto start = [&p] {
        Status st = p.start_profiling();
        EXPECT_TRUE(st.ok()) << st.message();
      };
      pid_t child = -1;
      auto fork_child = [&p, &child] { child = ForkFollowingChild(p); };
      // The other thread of each case waits, blocked, while the fork runs.
      std::promise<void> go, done;
      std::shared_future<void> go_f = go.get_future().share(), done_f = done.get_future().share();
      std::thread other;
      switch (c.forker) {
        case Forker::kStarter:
          start();
          fork_child();
          break;
        case Forker::kStartersChild:
          start();
          other = std::thread(fork_child);
          other.join();
          break;
        case Forker::kOlder:
          other = std::thread([&] {
            go_f.wait();
            fork_child();
          });
          start();
          go.set_value();
          other.join();
          break;
        case Forker::kMain:
          other = std::thread([&] {
            start();
            go.set_value();
            done_f.wait();
          });
          go_f.wait();
          fork_child();
          done.set_value();
          other.join();
          break;
      }
      Counts parent, kid;
      ASSERT_TRUE(FinishAndCount(p, dir, child, 30, &parent, &kid));
      EXPECT_GT(parent.samples, 0u);
      // The child is the only other process: the parent's samples of other
      // processes are the child's.
      EXPECT_GT(parent.other_pids + kid.samples, 0u) << "the child is sampled nowhere";
      EXPECT_TRUE(parent.other_pids == 0 || kid.samples == 0)
          << "the child is sampled twice: " << parent.other_pids << " samples in the parent's "
          << "trace, " << kid.samples << " in its own";
      EXPECT_EQ(parent.other_pids > 0, c.in_parent_trace);
      EXPECT_EQ(kid.other_pids, 0u);
      EXPECT_GT(kid.begins, 0u);
    })) << c.name;
  }
}

}  // namespace
}  // namespace qvprofiler
