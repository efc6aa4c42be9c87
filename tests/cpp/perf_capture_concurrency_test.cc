// CPU sampling with real perf events: a frame-pointer workload sampled with
// cpu-clock, every worker layout, start/stop/start without leftovers,
// memory mappings, forks and exits, lost records, wrap-around, signals and
// exited targets. Each test skips (saying why) where perf events are
// missing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "qvprof/cpu/processpages.h"
#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "tests/support/child.h"
#include "tests/support/perf_check.h"
#include "tests/support/perf_workload.h"

namespace qvprofiler {
namespace {

using namespace perfevent;
using qvprof_test::CpuRecord;
using qvprof_test::FramesIn;
using qvprof_test::OfKind;
using qvprof_test::SpinFor;

// Each test gets the frame-pointer workload's functions (recurse, other) through this; their
// frames are then counted by the symbol names qvp_workload_recurse and qvp_workload_other.
const qvprof_test::PerfWorkload& Workload() { return qvprof_test::LoadPerfWorkload(QVP_PERF_WORKLOAD); }

// The kernel thread id, which is what perf samples carry as tid; on any thread but the main one it
// differs from getpid().
pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Counts configured CPUs, not only online ones; the tests expect one perf descriptor, ring mapping
// and configuration record per CPU counted this way.
uint32_t HostCpus() { return static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF)); }

// Adds a cpu-clock "EventConfigs" entry unless the caller gave one, so a test can pass its own
// entry and still get the other settings. The default 100000 ns period is what the first test
// reads back as sample_period.
ConfigMap Cpu(ConfigMap extra = {}, uint64_t period_ns = 100000) {
  if (extra.find("EventConfigs") == extra.end()) {
    extra["EventConfigs"] = qvprof_test::CpuClockSetting(period_ns);
  }
  return extra;
}

// A collector on its own queues (or a helper on them), with nothing
// emptying the write queue but the test.
struct Capture {
  // The fill queue starts with `buffers` buffers of `size` bytes (16 of 1 MiB by default). With
  // on_helper the collector gets a QVPBufferRecordHelper over both queues instead of the queues
  // themselves; `sys` lets a test put a counting or fake PerfSys under the collector.
  explicit Capture(bool on_helper = false, PerfSys* sys = PerfSys::Default(), int buffers = 16,
                   size_t size = 1 << 20)
      : fill(buffers, size) {
    if (on_helper) {
      col.reset(new QVPPerfCollector("PERFCollector",
                                     std::make_shared<QVPBufferRecordHelper>(&fill, &write), sys));
    } else {
      col.reset(new QVPPerfCollector("PERFCollector", &fill, &write, sys));
    }
  }
  // recs keeps growing across calls, so each drain returns every record since construction; the
  // layout test counts two rounds' configuration records this way.
  std::vector<CpuRecord> drain() {
    qvprof_test::DrainRecords(&write, &fill, &recs);
    return recs;
  }
  // The collector goes first: its helpers hand their buffers to the queues.
  ~Capture() { col.reset(); }
  // The collector takes empty buffers from fill and puts full ones on write; only drain moves them
  // back, so a test that never drains can starve the collector.
  QVPQueue<QVPBuffer> fill, write;
  std::unique_ptr<QVPPerfCollector> col;
  std::vector<CpuRecord> recs;
};

TEST(PerfCaptureTest, SamplesCarryTheWorkloadsFramesAndConfigurationComesFirst) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  Capture c;
  ASSERT_TRUE(c.col->configure(Cpu()).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  // Recursion depth 24, matching the ">= 24 frames" check below.
  SpinFor(w.recurse, 24, 200);
  ASSERT_TRUE(c.col->stop_profiling().ok());
  auto recs = c.drain();

  const uint32_t cpus = HostCpus();
  // first_sample starts at recs.size() as "no sample seen yet"; a configuration record fails the
  // check only if it comes after the first SAMPLE.
  size_t configs = 0, first_sample = recs.size();
  std::set<uint64_t> format_ids;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].kind == CONFIGURATION) {
      ++configs;
      EXPECT_LT(i, first_sample) << "configuration record after a sample";
      EXPECT_EQ(recs[i].pid, static_cast<uint32_t>(getpid()));
      EXPECT_EQ(recs[i].tid, recs[i].pid);
      auto conf = recs[i].as<QVPPerfConfigData>();
      EXPECT_EQ(conf.type, uint32_t{PERF_TYPE_SOFTWARE});
      EXPECT_EQ(conf.sample_period, 100000u);
      EXPECT_NE(conf.format_id, 0u);
      format_ids.insert(conf.format_id);
    } else if (recs[i].kind == SAMPLE && first_sample == recs.size()) {
      first_sample = i;
    }
  }
  // One configuration record per CPU, each with its own format id; every sample's id must be one
  // of these ids.
  EXPECT_EQ(configs, cpus);
  EXPECT_EQ(format_ids.size(), cpus);

  auto samples = OfKind(recs, SAMPLE);
  ASSERT_GE(samples.size(), 10u);
  size_t deep = 0;
  for (const auto& s : samples) {
    EXPECT_EQ(s.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(s.tid, static_cast<uint32_t>(Gettid()));
    // device is the CPU the sample was taken on, so it must be below the CPU count.
    EXPECT_LT(s.device, cpus);
    EXPECT_EQ(s.hw_type, 0u);
    EXPECT_EQ(format_ids.count(s.as<QVPPerfSample>().id), 1u);
    if (FramesIn(s.chain, "qvp_workload_recurse") >= 24) ++deep;
  }
  // At least half the samples must be inside the 24-deep recursion; with 40 samples, deep must be
  // at least 20. Samples taken elsewhere in the spin loop or the setup are allowed.
  EXPECT_GE(deep * 2, samples.size()) << deep << " of " << samples.size();
}

// Whatever sample type a setting asks for, each sample is decoded field by
// field: the fields asked for hold what the kernel wrote (this thread, the
// workload's code and frames, the ids of this capture's events), those left
// out read as 0, and no record is malformed.
TEST(PerfCaptureTest, EverySampleTypeIsDecodedFieldByField) {
  QVP_REQUIRE_PERF();
  // From no fields at all (0) to mixes of ID, IDENTIFIER, STREAM_ID and CALLCHAIN, so each field
  // is checked both present and absent.
  const uint64_t cases[] = {
      0,
      PERF_SAMPLE_IP | PERF_SAMPLE_TID,
      PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_CALLCHAIN,
      PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD |
          PERF_SAMPLE_CALLCHAIN,
      PERF_SAMPLE_IP | PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU |
          PERF_SAMPLE_CALLCHAIN,
  };
  for (const uint64_t st : cases) {
    std::string err;
    // Each sample type runs in its own child process with stderr captured, so the "Malformed"
    // check below sees only that run's log.
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [st] {
          const auto& w = Workload();
          Capture c;
          // The entry's sample type is ANDed with "PerfSampleType": give both.
          const std::string t = std::to_string(st);
          ASSERT_TRUE(
              c.col->configure({{"EventConfigs", "1,0,100000," + t + ",0,0,0"}, {"PerfSampleType", t}})
                  .ok());
          ASSERT_TRUE(c.col->start_profiling().ok());
          SpinFor(w.recurse, 24, 200);
          ASSERT_TRUE(c.col->stop_profiling().ok());
          const auto recs = c.drain();
          std::set<uint64_t> ids;
          for (const auto& r : OfKind(recs, CONFIGURATION)) {
            ids.insert(r.as<QVPPerfConfigData>().format_id);
          }
          const auto samples = OfKind(recs, SAMPLE);
          ASSERT_GE(samples.size(), 10u);
          size_t in_workload = 0, deep = 0;
          for (const auto& s : samples) {
            const auto p = s.as<QVPPerfSample>();
            if (st & PERF_SAMPLE_TID) {
              EXPECT_EQ(s.pid, static_cast<uint32_t>(getpid()));
              EXPECT_EQ(s.tid, static_cast<uint32_t>(Gettid()));
            } else {
              EXPECT_EQ(s.pid, 0u);
              EXPECT_EQ(s.tid, 0u);
            }
            // A non-zero timestamp must appear exactly when PERF_SAMPLE_TIME is asked for.
            EXPECT_EQ(s.timestamp != 0, (st & PERF_SAMPLE_TIME) != 0);
            if (st & PERF_SAMPLE_CPU) {
              EXPECT_LT(s.device, HostCpus());
            } else {
              EXPECT_EQ(s.device, 0u);
            }
            // Either of the two id flags fills p.id, and it must name one of this capture's
            // configurations.
            if (st & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER)) {
              EXPECT_EQ(ids.count(p.id), 1u) << p.id;
            } else {
              EXPECT_EQ(p.id, 0u);
            }
            if (st & PERF_SAMPLE_STREAM_ID) {
              EXPECT_EQ(ids.count(p.stream_id), 1u) << p.stream_id;
            } else {
              EXPECT_EQ(p.stream_id, 0u);
            }
            if (st & PERF_SAMPLE_IP) {
              EXPECT_NE(p.ip, 0u);
              // A one-address chain counts 1 when the sampled ip lies inside the recursive
              // workload function.
              in_workload += FramesIn({p.ip}, "qvp_workload_recurse");
            } else {
              EXPECT_EQ(p.ip, 0u);
            }
            if (st & PERF_SAMPLE_CALLCHAIN) {
              if (FramesIn(s.chain, "qvp_workload_recurse") >= 24) ++deep;
            } else {
              EXPECT_TRUE(s.chain.empty());
            }
          }
          if (st & PERF_SAMPLE_IP) EXPECT_GE(in_workload * 2, samples.size());
          if (st & PERF_SAMPLE_CALLCHAIN) EXPECT_GE(deep * 2, samples.size());
        },
        &err))
        << "sample type " << st;
    EXPECT_EQ(err.find("Malformed"), std::string::npos) << "sample type " << st << "\n" << err;
  }
}

// single and shared feed "SingleWorker" and "SharedBuckets"; workers is the expected worker thread
// count, and own_helpers is how many record helpers the collector makes itself. For example,
// {"0","0"} gives one worker and one helper per CPU, {"0","1"} gives one worker per CPU sharing
// one helper, and with on_helper the collector makes none.
TEST(PerfCaptureTest, EveryWorkerLayoutSamplesAndLeavesNothingBehind) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  const uint32_t cpus = HostCpus();
  struct Case {
    const char* single;
    const char* shared;
    bool on_helper;
    size_t workers;
    size_t own_helpers;
  } cases[] = {
      {"1", "1", false, 1, 1},    {"1", "0", false, 1, 1},    {"0", "1", false, cpus, 1},
      {"0", "0", false, cpus, cpus}, {"1", "1", true, 1, 0},  {"0", "1", true, cpus, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.single) + k.shared + (k.on_helper ? " helper" : " queues"));
    // Threads left by the previous case would spoil the thread counts below.
    ASSERT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
    Capture c(k.on_helper);
    ASSERT_TRUE(c.col->configure(Cpu({{"SingleWorker", k.single}, {"SharedBuckets", k.shared}}))
                    .ok());
    // Start, stop, and start again.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(c.col->start_profiling().ok());
      EXPECT_EQ(c.col->handler()->worker_count(), k.workers);
      EXPECT_EQ(qvprof_test::ThreadsNamed("qvp-perf").size(), k.workers);
      // With on_helper the list also holds the caller's helper, hence the +1.
      EXPECT_EQ(c.col->record_helpers().size(), k.own_helpers + (k.on_helper ? 1 : 0));
      EXPECT_EQ(qvprof_test::CountPerfFds(), static_cast<int>(cpus));
      EXPECT_EQ(qvprof_test::CountPerfMappings(), static_cast<int>(cpus));
      // A second start while workers run is refused with this message and must not disturb the
      // running capture.
      EXPECT_EQ(c.col->start_profiling().message(), "There seems to be active workers!");
      SpinFor(w.recurse, 8, 60);
      Status s = c.col->stop_profiling();
      // END_OF_DATA is accepted as a normal ending of stop.
      EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
      // After stop, every perf descriptor, ring mapping, worker thread and self-made helper is
      // gone; only a helper the caller gave stays listed.
      EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
      EXPECT_EQ(qvprof_test::CountPerfMappings(), 0);
      EXPECT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
      EXPECT_EQ(c.col->record_helpers().size(), k.on_helper ? 1u : 0u);
      // Without this, the second round could find the fill queue empty.
      c.drain();  // the buffers go back for the next round
    }
    // The caller's helper may still hold records after stop; flushing sends them to the write
    // queue before the last drain.
    if (k.on_helper) c.col->helper()->flush();
    auto recs = c.drain();
    // Each start writes one configuration record per CPU, so two rounds give 2 × cpus.
    EXPECT_EQ(OfKind(recs, CONFIGURATION).size(), 2u * cpus);
    EXPECT_FALSE(OfKind(recs, SAMPLE).empty());
  }
}

// Per-CPU helpers ("0","0") cannot be built from one given helper; the refusal is checked twice to
// show it opens no descriptor and starts no worker either time.
TEST(PerfCaptureTest, OwnHelpersPerCpuNeedQueues) {
  QVP_REQUIRE_PERF();
  Capture c(true);
  ASSERT_TRUE(c.col->configure(Cpu({{"SingleWorker", "0"}, {"SharedBuckets", "0"}})).ok());
  for (int i = 0; i < 2; ++i) {
    Status s = c.col->start_profiling();
    EXPECT_EQ(s.code(), error::INVALID_ARGUMENT);
    EXPECT_EQ(s.message(),
              "Configuration mismatch! Needs to be constructed with queues instead of helper!");
    EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
    EXPECT_EQ(c.col->handler()->worker_count(), 0u);
  }
}

TEST(PerfCaptureTest, OneCpuOnly) {
  QVP_REQUIRE_PERF();
  if (HostCpus() < 2) GTEST_SKIP() << "needs two CPUs";
  const auto& w = Workload();
  Capture c;
  // "CPU" = "1" limits the events to CPU 1, so one worker and one descriptor are expected even
  // with "SingleWorker" off.
  ASSERT_TRUE(c.col->configure(Cpu({{"CPU", "1"}, {"SingleWorker", "0"}})).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  EXPECT_EQ(c.col->handler()->worker_count(), 1u);
  EXPECT_EQ(qvprof_test::CountPerfFds(), 1);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(1, &one);
  cpu_set_t old;
  sched_getaffinity(0, sizeof(old), &old);
  // The workload must run on CPU 1 to be sampled there; if pinning is not allowed, the capture is
  // stopped before skipping.
  if (sched_setaffinity(0, sizeof(one), &one) != 0) {
    c.col->stop_profiling();
    GTEST_SKIP() << "this process may not run on CPU 1";
  }
  SpinFor(w.recurse, 4, 60);
  // The old affinity is restored before stop so later tests are not pinned.
  sched_setaffinity(0, sizeof(old), &old);
  c.col->stop_profiling();
  auto samples = OfKind(c.drain(), SAMPLE);
  EXPECT_FALSE(samples.empty());
  for (const auto& s : samples) EXPECT_EQ(s.device, 1u);
}

TEST(PerfCaptureTest, DefaultSettingsFailAtStartWithoutHardwareEvents) {
  QVP_REQUIRE_PERF();
  // The skip applies when the built-in event setting can be opened here; only otherwise does the
  // failure below happen.
  if (test_config(CaptureConfig("4,8401,100007,743,3,0,0"))) {
    GTEST_SKIP() << "this machine has the raw processor events of the built-in settings";
  }
  Capture c;
  // Configure accepts the built-in settings; the failure only shows at start, which must leave no
  // descriptor and no worker, and a later stop still succeeds.
  ASSERT_TRUE(c.col->configure({}).ok());
  Status s = c.col->start_profiling();
  EXPECT_EQ(s.code(), error::FAILURE) << s;
  EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
  EXPECT_EQ(c.col->handler()->worker_count(), 0u);
  EXPECT_TRUE(c.col->stop_profiling().ok());
}

TEST(PerfCaptureTest, MappingsOfALibraryLoadedAfterStart) {
  QVP_REQUIRE_PERF();
  qvprof_test::TempDir dir;
  const std::string copy = dir.file("libqvp_perf_copy.so");
  // A fresh copy of the workload gives a mapping whose path is unique to this test and is loaded
  // only after start, so the kernel must report it in an MMAP record.
  qvprof_test::WriteFile(copy, qvprof_test::ReadFile(QVP_PERF_WORKLOAD));
  Capture c;
  ASSERT_TRUE(c.col->configure(Cpu()).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // The executable mapping as the process sees it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t start = 0, end = 0, offset = 0;
  while (std::getline(maps, line)) {
    // Only lines of the copy with execute permission are used; start, end and offset are
    // hexadecimal in the maps format.
    if (line.find(copy) == std::string::npos) continue;
    std::istringstream in(line);
    std::string range, perms, off;
    in >> range >> perms >> off;
    if (perms.find('x') == std::string::npos) continue;
    start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    offset = std::stoull(off, nullptr, 16);
  }
  ASSERT_NE(start, 0u);
  c.col->stop_profiling();
  dlclose(h);
  size_t found = 0;
  for (const auto& r : OfKind(c.drain(), MMAP)) {
    auto m = r.as<QVPPerfMMap>();
    // The path follows the fixed part of the payload and ends with a NUL.
    const std::string name(r.payload.c_str() + sizeof(QVPPerfMMap));
    if (name != copy) continue;
    ++found;
    EXPECT_EQ(m.strsize, copy.size());
    // 48 fixed bytes plus the path and its NUL rounded up to 8 bytes: a 30-byte path gives (30 +
    // 8) & ~7 = 32, so 80 bytes in all.
    EXPECT_EQ(r.payload.size(), 48 + ((copy.size() + 8) & ~size_t{7}));
    EXPECT_EQ(m.addr, start);
    EXPECT_EQ(m.len, end - start);
    EXPECT_EQ(m.pgoff, offset);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.tid, static_cast<uint32_t>(Gettid()));
  }
  // dlclose comes after stop, so exactly one mapping record of the copy can appear.
  EXPECT_EQ(found, 1u);
}

TEST(PerfCaptureTest, ForksThreadsAndExitsWithInheritedEvents) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  Capture c;
  // "InheritEvents" lets the events follow the new thread and the forked child.
  ASSERT_TRUE(c.col->configure(Cpu({{"InheritEvents", "1"}})).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  pid_t thread_tid = 0;
  std::thread t([&] {
    thread_tid = Gettid();
    SpinFor(w.recurse, 6, 60);
  });
  t.join();
  const pid_t child = fork();
  if (child == 0) {
    SpinFor(w.recurse, 6, 30);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(qvprof_test::WaitForChild(child, 60));
  ASSERT_TRUE(c.col->stop_profiling().ok());
  auto recs = c.drain();
  const uint32_t me = static_cast<uint32_t>(getpid());
  bool thread_fork = false, child_fork = false, child_exit = false, thread_samples = false;
  for (const auto& r : recs) {
    if (r.kind == FORK) {
      auto f = r.as<QVPPerfExitFork>();
      // A new thread shows as a FORK record with this process's pid, the thread's tid and this
      // process as parent.
      if (r.pid == me && r.tid == static_cast<uint32_t>(thread_tid) && f.ppid == me) {
        thread_fork = true;
      }
      // The forked child appears as a FORK record with its own pid, and later as an EXIT record.
      if (r.pid == static_cast<uint32_t>(child) && f.ppid == me) child_fork = true;
    }
    if (r.kind == EXIT && r.pid == static_cast<uint32_t>(child)) child_exit = true;
    if (r.kind == SAMPLE && r.tid == static_cast<uint32_t>(thread_tid)) thread_samples = true;
  }
  EXPECT_TRUE(thread_fork);
  EXPECT_TRUE(child_fork);
  EXPECT_TRUE(child_exit);
  EXPECT_TRUE(thread_samples);
}

TEST(PerfCaptureTest, AStalledConsumerGivesLostRecordsAndStopStillDrains) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  // Two small buffers and a "writer" that returns them only when the test
  // drains: the worker waits in its helper while the ring overflows.
  Capture c(false, PerfSys::Default(), 2, 1 << 16);
  // Marks the write queue as having a consumer; the flag is cleared again at the end of the test.
  c.write.set_consumer_running(true);
  // Even with "Log2NumPages" 0 each ring gets 128 pages, as asserted next; the 20000 ns period
  // samples five times as often as the default.
  ASSERT_TRUE(c.col->configure(Cpu({{"Log2NumPages", "0"}}, 20000)).ok());
  EXPECT_EQ(c.col->handler()->pages_per_handle(), 128u);
  ASSERT_TRUE(c.col->start_profiling().ok());
  // No drainer runs yet: this is the stall that makes the kernel drop records.
  SpinFor(w.recurse, 60, 300);
  std::atomic<bool> draining{true};
  std::vector<CpuRecord> recs;
  std::thread drainer([&] {
    while (draining.load()) {
      qvprof_test::DrainRecords(&c.write, &c.fill, &recs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The kernel reports what it dropped with the first record that fits
  // again: sample on while the consumer catches up.
  SpinFor(w.recurse, 60, 200);
  Status s = c.col->stop_profiling();
  // The drainer stops only after stop returns, and the final drain collects what stop flushed
  // after the drainer's last pass.
  draining.store(false);
  drainer.join();
  qvprof_test::DrainRecords(&c.write, &c.fill, &recs);
  EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
  uint64_t lost = 0;
  // Each LOST record carries a count, so the total is summed rather than counting records.
  for (const auto& r : OfKind(recs, LOST)) lost += r.as<QVPPerfLost>().lost;
  EXPECT_GT(lost, 0u);
  EXPECT_FALSE(OfKind(recs, SAMPLE).empty());
  // Clears the consumer flag before the queues are destroyed.
  c.write.set_consumer_running(false);
}

TEST(PerfCaptureTest, WrapAroundWithDeepChainsParsesEveryRecord) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  Capture c;
  // 2^7 = 128 pages per ring with a 50000 ns period and 100-deep chains, so each sample is large.
  ASSERT_TRUE(c.col->configure(Cpu({{"Log2NumPages", "7"}}, 50000)).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  SpinFor(w.recurse, 100, 400);
  ASSERT_TRUE(c.col->stop_profiling().ok());
  auto samples = OfKind(c.drain(), SAMPLE);
  uint64_t kernel_bytes = 0;
  size_t deep = 0;
  for (const auto& s : samples) {
    // The kernel's record: header, six fixed fields, nr and the addresses.
    const size_t nr = s.chain.size() - ((s.chain.size() && s.chain.back() == 0) ? 1 : 0);
    // 8-byte header, six 8-byte fields and the 8-byte nr make 64 bytes, plus 8 per address: a
    // 100-address chain counts 864 bytes.
    kernel_bytes += 64 + 8 * nr;
    if (FramesIn(s.chain, "qvp_workload_recurse") >= 90) ++deep;
  }
  // More bytes than two full 128-page rings must have passed, so the rings wrapped.
  EXPECT_GT(kernel_bytes, 2 * 128 * PerfSys::PageSize()) << "the rings did not wrap";
  EXPECT_GE(deep * 2, samples.size());
}

TEST(PerfCaptureTest, ACgroupDirectorySamplesItsTasksPerCpu) {
  QVP_REQUIRE_PERF();
  // This process's own cgroup on the unified hierarchy.
  std::string path;
  std::istringstream in(qvprof_test::ReadFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    // Only the unified-hierarchy entry ("0::") gives the path, placed under
    // /sys/fs/cgroup/unified.
    if (line.rfind("0::", 0) == 0) path = "/sys/fs/cgroup/unified" + line.substr(3);
  }
  if (path.empty() || qvprof_test::ListDir(path).empty()) {
    GTEST_SKIP() << "no cgroup v2 directory of this process under /sys/fs/cgroup/unified";
  }
  const auto& w = Workload();
  Capture c;
  ASSERT_TRUE(c.col->configure(Cpu({{"CgroupDir", path}})).ok());
  Status s = c.col->start_profiling();
  // Start may be refused where perf events cannot follow this cgroup; that is a skip, not a
  // failure.
  if (!s.ok()) GTEST_SKIP() << "perf events cannot follow cgroup " << path << ": " << s;
  SpinFor(w.recurse, 8, 100);
  ASSERT_TRUE(c.col->stop_profiling().ok());
  size_t mine = 0;
  for (const auto& r : OfKind(c.drain(), SAMPLE)) {
    // Other tasks of the cgroup are sampled too; only this process's samples inside the workload
    // are counted.
    if (r.pid == static_cast<uint32_t>(getpid()) && FramesIn(r.chain, "qvp_workload_recurse") > 0) {
      ++mine;
    }
  }
  EXPECT_GT(mine, 0u);
}

// An empty handler, so SIGUSR1 is handled instead of ending the process.
void NoteSignal(int) {}

TEST(PerfCaptureTest, SignalsToTheWorkerDoNotEndSampling) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  // No SA_RESTART: were the signal delivered to the worker, its epoll_wait
  // would return EINTR. The worker blocks it (the profiler's threads block
  // the asynchronous signals), so it stays pending there.
  sa.sa_handler = NoteSignal;
  sigaction(SIGUSR1, &sa, &old);
  ASSERT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
  Capture c;
  ASSERT_TRUE(c.col->configure(Cpu()).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  const auto workers = qvprof_test::ThreadsNamed("qvp-perf");
  // The default layout has exactly one worker, which is the target of the signals.
  ASSERT_EQ(workers.size(), 1u);
  for (int i = 0; i < 20; ++i) {
    // tgkill sends SIGUSR1 to the worker thread alone.
    syscall(SYS_tgkill, getpid(), workers[0], SIGUSR1);
    SpinFor(w.recurse, 2, 5);
  }
  // Samples in qvp_workload_other can only come after the signals, which shows that sampling went
  // on.
  SpinFor(w.other, 10, 100);
  EXPECT_EQ(qvprof_test::ThreadsNamed("qvp-perf").size(), 1u);
  Status s = c.col->stop_profiling();
  // The old handler is restored only after stop, so no signal can reach the default action while
  // the worker lives.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(s.ok()) << s;
  size_t after = 0;
  for (const auto& r : OfKind(c.drain(), SAMPLE)) {
    if (FramesIn(r.chain, "qvp_workload_other") > 0) ++after;
  }
  EXPECT_GT(after, 0u);
}

// Counts epoll waits that return.
class WaitCountingSys : public PerfSys {
 public:
  int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms) override {
    const int n = PerfSys::EpollWait(epfd, events, max_events, timeout_ms);
    waits.fetch_add(1);
    return n;
  }
  std::atomic<uint64_t> waits{0};
};

TEST(PerfCaptureTest, AnExitedTargetDoesNotSpinTheWorker) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  std::promise<pid_t> tid;
  std::promise<void> go;
  // The target reports its tid and waits for "go", so its events exist before it runs the
  // workload.
  std::thread target([&] {
    tid.set_value(Gettid());
    go.get_future().wait();
    SpinFor(w.recurse, 4, 20);
  });
  ASSERT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
  WaitCountingSys sys;
  Capture c(false, &sys);
  // "PID" is set to the target thread's tid, so the events follow that thread alone.
  ASSERT_TRUE(c.col->configure(Cpu({{"PID", std::to_string(tid.get_future().get())}})).ok());
  ASSERT_TRUE(c.col->start_profiling().ok());
  go.set_value();
  // After join the target has exited, and its events hang up.
  target.join();
  const auto workers = qvprof_test::ThreadsNamed("qvp-perf");
  ASSERT_EQ(workers.size(), 1u);
  // Let the hang-up be seen, then watch the worker for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t waits0 = sys.waits.load();
  const uint64_t cpu0 = qvprof_test::ThreadCpuNanos(workers[0]);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const uint64_t waits = sys.waits.load() - waits0;
  const uint64_t cpu = qvprof_test::ThreadCpuNanos(workers[0]) - cpu0;
  // Fewer than 50 wakeups in about 300 ms, and under half the wall time of CPU (under 150 ms for
  // 300 ms), mean the worker does not loop on the hung-up events.
  EXPECT_LT(waits, 50u) << "epoll woke the worker " << waits << " times";
  EXPECT_LT(cpu, wall / 2) << "worker used " << cpu << " ns of CPU in " << wall << " ns";
  ASSERT_TRUE(c.col->stop_profiling().ok());
  // The target was sampled before it exited.
  EXPECT_FALSE(OfKind(c.drain(), SAMPLE).empty());
}

}  // namespace
}  // namespace qvprofiler
