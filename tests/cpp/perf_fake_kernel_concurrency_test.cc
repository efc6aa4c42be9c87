// The perf workers against a fake kernel: damaged records through a
// running worker, the final drain on every way out, interrupted waits, and
// start failures that must undo everything.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/qvpannotator.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using namespace perfevent;
using qvprof_test::CpuRecord;
using qvprof_test::FakePerfKernel;
using qvprof_test::OfKind;
using Words = std::vector<uint64_t>;

uint64_t pair(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

// A sample record of sample type 743.
Words sample_rec(uint64_t time, const Words& chain) {
  Words w = {uint64_t{PERF_RECORD_SAMPLE} | (uint64_t{(8 + chain.size()) * 8} << 48),
             0x1234, pair(7, 8), time, 5, 6, pair(1, 0), chain.size()};
  w.insert(w.end(), chain.begin(), chain.end());
  return w;
}

struct FakeCapture {
  explicit FakeCapture(ConfigMap extra = {}) : fill(64, 1 << 16) {
    col.reset(new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
    extra["EventConfigs"] = qvprof_test::CpuClockSetting();
    if (extra.find("CPU") == extra.end()) extra["CPU"] = "0";
    Status s = col->configure(extra);
    EXPECT_TRUE(s.ok()) << s;
    kernel.reset_counts();
  }
  ~FakeCapture() { col.reset(); }
  std::vector<CpuRecord> drain() {
    std::vector<CpuRecord> out;
    qvprof_test::DrainRecords(&write, &fill, &out);
    return out;
  }
  // Waits (bounded) until the ring of fd was read up to `tail`.
  bool wait_tail(int fd, uint64_t tail) {
    for (int i = 0; i < 10000; ++i) {
      if (kernel.tail(fd) == tail) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  FakePerfKernel kernel;
  QVPQueue<QVPBuffer> fill, write;
  std::unique_ptr<QVPPerfCollector> col;
};

TEST(PerfFakeKernelTest, DamagedRecordsThroughARunningWorker) {
  std::string err;
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [] {
        FakeCapture c;
        ASSERT_TRUE(c.col->start_profiling().ok());
        const int fd = c.kernel.opened().back();
        Words good = sample_rec(10, {1, 2, 3});
        // Claims 500 addresses in a record holding 2.
        Words bounded = sample_rec(11, {4, 5});
        bounded[7] = 500;
        c.kernel.publish(fd, good);
        c.kernel.publish(fd, bounded);
        const uint64_t before_damage = (good.size() + bounded.size()) * 8;
        ASSERT_TRUE(c.wait_tail(fd, before_damage));
        // A size running past head, then a good record that is never read.
        c.kernel.publish(fd, {uint64_t{PERF_RECORD_SAMPLE} | (uint64_t{4096} << 48), 1, 2});
        c.kernel.publish(fd, sample_rec(12, {}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The reading stays at the damaged record.
        EXPECT_EQ(c.kernel.tail(fd), before_damage);
        EXPECT_TRUE(c.col->stop_profiling().ok());
        auto samples = OfKind(c.drain(), SAMPLE);
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].chain, (Words{1, 2, 3, 0}));
        EXPECT_EQ(samples[1].chain, (Words{4, 5}));
        EXPECT_EQ(c.kernel.open_descriptors(), 0);
        EXPECT_EQ(c.kernel.live_mappings(), 0);
      },
      &err));
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "is damaged"), 1u) << err;
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "Malformed perf record"), 1u) << err;
}

TEST(PerfFakeKernelTest, StopDisablesThenDrainsWhatTheRingsHold) {
  FakeCapture c;
  ASSERT_TRUE(c.col->start_profiling().ok());
  const int fd = c.kernel.opened().back();
  // Published without a wake-up: only the final drain can read them.
  for (int i = 0; i < 10; ++i) c.kernel.publish(fd, sample_rec(100 + i, {1}), false);
  ASSERT_TRUE(c.col->stop_profiling().ok());
  EXPECT_EQ(OfKind(c.drain(), SAMPLE).size(), 10u);
  // The events were disabled before the rings were unmapped, and no
  // descriptor was left open.
  bool disabled = false;
  for (auto& call : c.kernel.ioctls()) {
    if (call.first == fd && call.second == PERF_EVENT_IOC_DISABLE) disabled = true;
  }
  EXPECT_TRUE(disabled);
  EXPECT_EQ(c.kernel.open_descriptors(), 0);
  EXPECT_EQ(c.kernel.live_mappings(), 0);
}

TEST(PerfFakeKernelTest, InterruptedWaitsAreRetriedAndAFailedWaitStillDrains) {
  FakeCapture c;
  c.kernel.seed = sample_rec(1, {9});
  // Three interrupted waits go unnoticed; the failed wait after them ends
  // the capture, which still drains its ring.
  c.kernel.inject_wait_errors({EINTR, EINTR, EINTR, EBADF});
  ASSERT_TRUE(c.col->start_profiling().ok());
  for (int i = 0; i < 10000 && c.kernel.pending_wait_errors() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(c.kernel.pending_wait_errors(), 0u);
  Status s = c.col->stop_profiling();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_EQ(s.message(), "epoll failed with Bad file descriptor");
  auto samples = OfKind(c.drain(), SAMPLE);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].timestamp, 1u);
  EXPECT_EQ(c.kernel.open_descriptors(), 0);
  EXPECT_EQ(c.kernel.live_mappings(), 0);
}

TEST(PerfFakeKernelTest, AnExceptionEndsTheWorkerWithARecordedFailureAndADrain) {
  FakeCapture c;
  c.kernel.seed = sample_rec(1, {9});
  c.kernel.throw_in_wait = true;
  ASSERT_TRUE(c.col->start_profiling().ok());
  for (int i = 0; i < 10000 && c.kernel.throw_in_wait.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Status s = c.col->stop_profiling();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_EQ(s.message(), "perf worker failed: no memory for the wait");
  EXPECT_EQ(OfKind(c.drain(), SAMPLE).size(), 1u);
  EXPECT_EQ(c.kernel.open_descriptors(), 0);
  EXPECT_EQ(c.kernel.live_mappings(), 0);
}

TEST(PerfFakeKernelTest, AStartThatFailsUndoesEverythingAndReportsIt) {
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  const int last = cpus - 1;
  struct Case {
    const char* name;
    const char* single;
    std::function<void(FakePerfKernel*)> fault;
    const char* message;
  } cases[] = {
      {"open", "0", [&](FakePerfKernel* k) { k->fail_open_at = last; }, "No such file or directory"},
      {"thread", "0", [&](FakePerfKernel* k) { k->fail_thread_at = last; },
       "Cannot start a perf worker thread: Resource temporarily unavailable"},
      {"mapping", "1", [&](FakePerfKernel* k) { k->fail_map_at = last; },
       "Memory mapping of perf pages failed: Cannot allocate memory"},
      {"mapping per cpu", "0", [&](FakePerfKernel* k) { k->fail_map_at = last; },
       "Memory mapping of perf pages failed: Cannot allocate memory"},
      {"enable", "0", [&](FakePerfKernel* k) { k->fail_enable_at = last; },
       "Enabling a perf event failed: Invalid argument"},
      {"epoll", "1", [](FakePerfKernel* k) { k->fail_epoll_create = true; },
       "Failed to create epoll descriptor: Too many open files"},
      {"copy buffer", "1", [](FakePerfKernel* k) { k->fail_malloc = true; },
       "Failed to allocate the perf copy buffer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeCapture c({{"CPU", ""}, {"SingleWorker", k.single}, {"SharedBuckets", "0"}});
    k.fault(&c.kernel);
    Status s = c.col->start_profiling();
    EXPECT_EQ(s.message(), k.message);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(c.col->handler()->worker_count(), 0u);
    EXPECT_TRUE(c.col->record_helpers().empty());
    EXPECT_EQ(c.kernel.open_descriptors(), 0);
    EXPECT_EQ(c.kernel.live_mappings(), 0);
    EXPECT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
    c.drain();
    // Nothing of the failed start stands in the way of the next one.
    c.kernel.fail_open_at = c.kernel.fail_map_at = c.kernel.fail_enable_at = -1;
    c.kernel.fail_thread_at = -1;
    c.kernel.fail_epoll_create = false;
    c.kernel.fail_malloc = false;
    ASSERT_TRUE(c.col->start_profiling().ok());
    Status st = c.col->stop_profiling();
    EXPECT_TRUE(st.ok() || st.code() == error::END_OF_DATA) << st;
    EXPECT_EQ(c.kernel.open_descriptors(), 0);
    EXPECT_EQ(c.kernel.live_mappings(), 0);
    c.drain();
  }
}

TEST(PerfFakeKernelTest, ConfigurationRecordsCarryTheEventIds) {
  FakeCapture c;
  ASSERT_TRUE(c.col->start_profiling().ok());
  const int fd = c.kernel.opened().back();
  c.col->stop_profiling();
  auto configs = OfKind(c.drain(), CONFIGURATION);
  ASSERT_EQ(configs.size(), 1u);
  auto p = configs[0].as<QVPPerfConfigData>();
  EXPECT_EQ(p.format_id, 1000u + static_cast<uint64_t>(fd));
  EXPECT_EQ(p.type, uint32_t{PERF_TYPE_SOFTWARE});
  EXPECT_EQ(p.sample_period, 100000u);
  EXPECT_EQ(configs[0].payload.size(), 48u);
}

TEST(PerfFakeKernelTest, AFailedIdQueryLeavesZeroNotStaleBytes) {
  FakeCapture c;
  // Buffers that held other records before.
  std::vector<QVPBuffer*> bufs;
  QVPBuffer* b = nullptr;
  for (c.fill.pop(&b); b != nullptr; c.fill.pop(&b)) bufs.push_back(b);
  for (QVPBuffer* x : bufs) {
    memset(x->record_buffer, 0xEE, x->len_buffer);
    c.fill.push(x);
  }
  c.kernel.fail_id_query = true;
  ASSERT_TRUE(c.col->start_profiling().ok());
  c.col->stop_profiling();
  auto configs = OfKind(c.drain(), CONFIGURATION);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].as<QVPPerfConfigData>().format_id, 0u);
}

TEST(PerfFakeKernelTest, WithoutAWriterWorkersDropInsteadOfBlocking) {
  // Two small buffers and no writer (as while the profiler is suspended):
  // the worker waits a bounded time for a buffer, then drops and counts.
  FakePerfKernel kernel;
  QVPQueue<QVPBuffer> fill(2, 256), write;
  std::unique_ptr<QVPPerfCollector> col(
      new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
  ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()}, {"CPU", "0"}})
                  .ok());
  ASSERT_TRUE(col->start_profiling().ok());
  const int fd = kernel.opened().back();
  for (int i = 0; i < 40; ++i) kernel.publish(fd, sample_rec(i, {1, 2}));
  const auto helpers = col->record_helpers();
  ASSERT_EQ(helpers.size(), 1u);
  // Bounded: the test's own time limit is the hang check.
  for (int i = 0; i < 20000 && kernel.tail(fd) != 40u * 10 * 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kernel.tail(fd), 40u * 10 * 8);
  EXPECT_GT(helpers[0]->dropped_records(), 0u);
  Status s = col->stop_profiling();
  EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
  col.reset();
}

// Each CPU's events form one group: the first setting's event leads it and
// is created disabled, the second joins it enabled. Every event carries the
// inherit flag as configured; with a cgroup directory every event targets
// the directory's descriptor with close-on-exec and the cgroup flag.
// Inherited events for a thread come, before the groups, with one event per
// CPU that follows which threads they sample: inherited too, for the same
// target, enabled, sampling nothing and reporting thread creations and ends.
TEST(PerfFakeKernelTest, EventGroupsOpenTheirLeaderDisabledAndTargetPidOrCgroup) {
  qvprof_test::TempDir cgroup;
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  struct Case {
    const char* name;
    const char* inherit;
    bool cgroup;
  } cases[] = {{"by pid", "0", false},
               {"by pid, inherited", "1", false},
               {"cgroup", "0", true},
               {"cgroup, inherited", "1", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakePerfKernel kernel;
    QVPQueue<QVPBuffer> fill(8, 1 << 16), write;
    QVPPerfCollector col("PERFCollector", &fill, &write, &kernel);
    // cpu-clock leads, task-clock follows.
    ConfigMap conf = {{"EventConfigs", qvprof_test::CpuClockSetting() + "|1,1,200000,743,0,0,0"},
                      {"InheritEvents", k.inherit},
                      {"PID", "0"}};
    if (k.cgroup) conf["CgroupDir"] = cgroup.path();
    ASSERT_TRUE(col.configure(conf).ok());
    const size_t configure_calls = kernel.open_calls().size();
    ASSERT_TRUE(col.start_profiling().ok());
    std::vector<FakePerfKernel::OpenCall> calls = kernel.open_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(configure_calls));
    const bool followed = k.inherit[0] == '1' && !k.cgroup;
    ASSERT_EQ(calls.size(), (followed ? 3u : 2u) * static_cast<size_t>(cpus));
    if (followed) {
      // The tracking events open first, one per CPU: no thread is made
      // between the capture's events and its tracker.
      for (int cpu = 0; cpu < cpus; ++cpu) {
        const FakePerfKernel::OpenCall& t = calls[static_cast<size_t>(cpu)];
        EXPECT_EQ(t.attr.type, uint32_t{PERF_TYPE_SOFTWARE});
        EXPECT_EQ(t.attr.config, uint64_t{PERF_COUNT_SW_DUMMY});
        EXPECT_EQ(t.attr.inherit, 1u);
        EXPECT_EQ(t.attr.task, 1u);
        EXPECT_EQ(t.attr.disabled, 0u);
        EXPECT_EQ(t.pid, 0);
        EXPECT_EQ(t.cpu, cpu);
        EXPECT_EQ(t.group_fd, -1);
        EXPECT_GE(t.fd, 0);
      }
      calls.erase(calls.begin(), calls.begin() + cpus);
    }
    const int target = k.cgroup ? static_cast<int>(col.handler()->cgroup_fd()) : 0;
    if (k.cgroup) {
      EXPECT_GE(target, 0);
    }
    const unsigned long flags =
        k.cgroup ? PERF_FLAG_FD_CLOEXEC | PERF_FLAG_PID_CGROUP : PERF_FLAG_FD_CLOEXEC;
    ASSERT_EQ(calls.size(), 2u * static_cast<size_t>(cpus));
    for (int cpu = 0; cpu < cpus; ++cpu) {
      const FakePerfKernel::OpenCall& leader = calls[2 * static_cast<size_t>(cpu)];
      const FakePerfKernel::OpenCall& member = calls[2 * static_cast<size_t>(cpu) + 1];
      EXPECT_EQ(leader.attr.config, uint64_t{PERF_COUNT_SW_CPU_CLOCK});
      EXPECT_EQ(member.attr.config, uint64_t{PERF_COUNT_SW_TASK_CLOCK});
      EXPECT_GE(leader.fd, 0);
      EXPECT_EQ(leader.group_fd, -1);
      EXPECT_EQ(member.group_fd, leader.fd);
      EXPECT_EQ(leader.attr.disabled, 1u);
      EXPECT_EQ(member.attr.disabled, 0u);
      for (const FakePerfKernel::OpenCall* c : {&leader, &member}) {
        EXPECT_EQ(c->cpu, cpu);
        EXPECT_EQ(c->pid, target);
        EXPECT_EQ(c->flags, flags);
        EXPECT_EQ(c->flags == 12u, k.cgroup);
        EXPECT_EQ(c->attr.inherit, k.inherit[0] == '1' ? 1u : 0u);
      }
    }
    col.stop_profiling();
    EXPECT_EQ(kernel.open_descriptors(), 0);
    std::vector<CpuRecord> drained;
    qvprof_test::DrainRecords(&write, &fill, &drained);
  }
}

// A stop whose final flush finds the shared record helper empty (another
// producer flushed it last, as the GPU collector's stop does) is a normal
// stop: no ERROR line.
TEST(PerfFakeKernelTest, AStopWithNothingLeftToFlushLogsNoError) {
  qvprof_test::TempDir dir;
  std::string err;
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [&dir] {
        // Outlives the profiler, which deletes its collectors at exit.
        static FakePerfKernel* const kernel = new FakePerfKernel();
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"))).ok());
        auto* col = new QVPPerfCollector("PERFCollector", p.annotator()->helper(), kernel);
        ASSERT_TRUE(
            col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()}, {"CPU", "0"}}).ok());
        p.set_collectors_for_testing(nullptr, col);
        ASSERT_TRUE(p.start_profiling().ok());
        // Hands on the clock-offset and CONFIGURATION records: no CPU
        // record follows.
        ASSERT_TRUE(p.annotator()->flush().ok());
        EXPECT_TRUE(p.stop_profiling().ok());
      },
      &err));
  for (const qvprof_test::LogLine& line : qvprof_test::ParseLogLinesOrFail(err)) {
    EXPECT_NE(line.level, "ERROR") << line.message;
  }
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "Stopping perf capture failed!"), 0u) << err;
}

}  // namespace
}  // namespace qvprofiler
