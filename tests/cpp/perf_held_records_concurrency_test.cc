// Reading on request what the kernel's rings hold (read_held_records): a
// forked child asked by its parent to write everything has its samples
// read out of the rings, which the worker otherwise reads only when the
// kernel wakes it at half a ring or at the stop. On a fake kernel: samples
// epoll never reports are in the record helpers once the request returns
// and not before, for one worker and for a worker per CPU; requests from
// several threads, also racing a stop, are each answered; a request
// without a running thread returns at once, and one a worker cannot answer
// names it at the deadline. On the real kernel: a burning thread's samples.
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cpu/perf_capture_loop.h"
#include "qvprof/cpu/perf_worker.h"
#include "qvprof/cpu/qvpperfcollector.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/perf_check.h"
#include "tests/support/perf_workload.h"

namespace qvprofiler {
namespace {

using namespace perfevent;
using qvprof_test::CpuRecord;
using qvprof_test::FakePerfKernel;
using qvprof_test::OfKind;
using Clock = std::chrono::steady_clock;
using Words = std::vector<uint64_t>;

constexpr std::chrono::seconds kGenerous{10};

uint64_t pair(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

// A sample record of sample type 743 with a one-address call chain.
Words sample_rec(uint64_t time) {
  return {uint64_t{PERF_RECORD_SAMPLE} | (uint64_t{9 * 8} << 48),
          0x1234, pair(7, 8), time, 5, 6, pair(1, 0), 1, 0x5678};
}

// Hands on what the helpers hold and returns the samples among the records
// written since the last call.
std::vector<CpuRecord> TakeSamples(const std::vector<std::shared_ptr<QVPBufferRecordHelper>>& hs,
                                   QVPQueue<QVPBuffer>* write, QVPQueue<QVPBuffer>* fill) {
  for (const auto& h : hs) h->flush();  // END_OF_DATA when empty
  std::vector<CpuRecord> out;
  qvprof_test::DrainRecords(write, fill, &out);
  return OfKind(out, SAMPLE);
}

struct FakeCapture {
  explicit FakeCapture(ConfigMap extra) : fill(64, 1 << 16) {
    col.reset(new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
    extra["EventConfigs"] = qvprof_test::CpuClockSetting();
    Status s = col->configure(extra);
    EXPECT_TRUE(s.ok()) << s;
  }
  ~FakeCapture() { col.reset(); }
  // Starts the capture; the capture's events land in *fds.
  void start(std::vector<int>* fds) {
    ASSERT_TRUE(col->start_profiling().ok());
    fds->clear();
    for (const PerfConfFD& d : col->handler()->perf_fds()) fds->push_back(static_cast<int>(d.fd));
    ASSERT_FALSE(fds->empty());
  }
  std::vector<CpuRecord> samples() { return TakeSamples(col->record_helpers(), &write, &fill); }
  // Waits (bounded) until every worker's epoll wait has timed out twice
  // more: a worker that reads its rings on a timeout, or whose wake-up
  // descriptor stays readable, would be seen here.
  bool two_quiet_waits_each() {
    const std::vector<uint64_t> q0 = kernel.quiet_waits();
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
      const std::vector<uint64_t> q = kernel.quiet_waits();
      bool all = true;
      for (size_t i = 0; i < q0.size(); ++i) all = all && q[i] >= q0[i] + 2;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  FakePerfKernel kernel;
  QVPQueue<QVPBuffer> fill, write;
  std::unique_ptr<QVPPerfCollector> col;
};

TEST(PerfHeldRecordsTest, SamplesEpollNeverReportsReachTheHelpersOnRequestOnly) {
  struct Case {
    const char* name;
    ConfigMap conf;
    bool worker_per_cpu;
  } cases[] = {
      {"one worker for every CPU", {{"SingleWorker", "1"}}, false},
      {"a worker and a helper per CPU", {{"SingleWorker", "0"}, {"SharedBuckets", "0"}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeCapture c(k.conf);
    std::vector<int> fds;
    c.start(&fds);
    const size_t cpus = static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
    ASSERT_EQ(fds.size(), cpus);
    ASSERT_EQ(c.col->handler()->worker_count(), k.worker_per_cpu ? cpus : 1u);
    c.samples();  // the CONFIGURATION records
    uint64_t time = 1;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const uint64_t first = time;
      std::vector<uint64_t> tails;
      for (int fd : fds) {
        tails.push_back(c.kernel.tail(fd));
        // Without a wake-up: epoll never reports the ring.
        for (int i = 0; i < 3; ++i) c.kernel.publish(fd, sample_rec(time++), false);
      }
      ASSERT_TRUE(c.two_quiet_waits_each());
      for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(c.kernel.tail(fds[i]), tails[i]);
      EXPECT_TRUE(c.samples().empty());

      Status s = c.col->read_held_records(Clock::now() + kGenerous);
      ASSERT_TRUE(s.ok()) << s;
      for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_EQ(c.kernel.tail(fds[i]), tails[i] + 3 * 9 * 8);
      }
      const std::vector<CpuRecord> got = c.samples();
      ASSERT_EQ(got.size(), 3 * fds.size());
      std::vector<bool> seen(time - first, false);
      for (const CpuRecord& r : got) {
        ASSERT_GE(r.timestamp, first);
        ASSERT_LT(r.timestamp, time);
        EXPECT_FALSE(seen[r.timestamp - first]) << r.timestamp;
        seen[r.timestamp - first] = true;
      }
    }
    ASSERT_TRUE(c.col->stop_profiling().ok());
    EXPECT_TRUE(c.samples().empty());
  }
}

// One worker on the fake kernel, driven directly.
struct LoneWorker {
  LoneWorker() : fill(64, 1 << 16), rh(std::make_shared<QVPBufferRecordHelper>(&fill, &write)) {
    perf_event_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_SOFTWARE;
    attr.sample_type = 743;
    PerfConfFD d;
    d.type = PERF_TYPE_SOFTWARE;
    d.sample_type = 743;
    d.fd = kernel.PerfEventOpen(&attr, 0, 0, -1, 0);
    fd = static_cast<int>(d.fd);
    PerfSys* sys = &kernel;
    worker.reset(new PerfWorker(
        [sys](std::vector<PerfConfFD>& fds, QVPBufferRecordHelper* h, std::atomic<bool>* on,
              PerfWorker::WorkerShared* shared) { run_capture(16, sys, fds, h, on, shared, nullptr); },
        {d}, rh, std::make_shared<std::atomic<bool>>(false), &kernel));
  }
  ~LoneWorker() {
    worker.reset();
    rh.reset();
    kernel.Close(fd);
  }
  std::vector<CpuRecord> samples() { return TakeSamples({rh}, &write, &fill); }
  FakePerfKernel kernel;
  QVPQueue<QVPBuffer> fill, write;
  std::shared_ptr<QVPBufferRecordHelper> rh;
  std::unique_ptr<PerfWorker> worker;
  int fd = -1;
};

TEST(PerfHeldRecordsTest, RequestsFromSeveralThreadsAndAStopRacingThemAreEachAnswered) {
  LoneWorker lw;
  PerfWorker& w = *lw.worker;
  // Never started: nothing to wait for, even with the deadline passed.
  EXPECT_EQ(w.request_read(), 0u);
  EXPECT_TRUE(w.wait_read(0, Clock::now()));
  ASSERT_TRUE(w.run().ok());
  ASSERT_TRUE(w.wait_ready().ok());

  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> answered{0}, unanswered{0};
  auto requester = [&] {
    // Until the stop has returned, and once more after it.
    for (int i = 0; i < 100000; ++i) {
      const bool last = stopped.load();
      if (w.wait_read(w.request_read(), Clock::now() + kGenerous)) {
        answered.fetch_add(1);
      } else {
        unanswered.fetch_add(1);
      }
      if (last) break;
    }
  };
  std::thread a(requester), b(requester);

  // Meanwhile this thread places samples no wake-up announces and asks too.
  uint64_t time = 1;
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10; ++i) lw.kernel.publish(lw.fd, sample_rec(time++), false);
    ASSERT_TRUE(w.wait_read(w.request_read(), Clock::now() + kGenerous));
    EXPECT_EQ(lw.kernel.tail(lw.fd), (time - 1) * 9 * 8);
  }
  const auto deadline = Clock::now() + kGenerous;
  while (answered.load() < 100 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(answered.load(), 100u);

  // The stop races the requests still being made.
  EXPECT_TRUE(w.stop().ok());
  stopped.store(true);
  a.join();
  b.join();
  EXPECT_EQ(unanswered.load(), 0u);
  // Once the thread has ended, a request is answered without any wait.
  EXPECT_TRUE(w.wait_read(w.request_read(), Clock::now()));
  EXPECT_TRUE(w.failure().ok());
  EXPECT_EQ(lw.samples().size(), time - 1);
}

TEST(PerfHeldRecordsTest, WithoutARunningThreadARequestReturnsAtOnceAndALateWorkerIsNamed) {
  // Each asked with its deadline already passed: OK means it waited for
  // nothing.
  struct Case {
    const char* name;
    std::function<void(FakeCapture*)> setup;
  } cases[] = {
      {"configured, never started", [](FakeCapture*) {}},
      {"stopped",
       [](FakeCapture* c) {
         std::vector<int> fds;
         c->start(&fds);
         ASSERT_TRUE(c->col->stop_profiling().ok());
       }},
      {"worker ended by a failed wait",
       [](FakeCapture* c) {
         c->kernel.inject_wait_errors({EBADF});
         std::vector<int> fds;
         c->start(&fds);
         ASSERT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
         ASSERT_TRUE(c->col->handler()->capturing());
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeCapture c(ConfigMap{{"CPU", "0"}});
    k.setup(&c);
    Status s = c.col->read_held_records(Clock::now());
    EXPECT_TRUE(s.ok()) << s;
    c.col->stop_profiling();
    c.samples();
  }

  // Workers held before their first wait cannot answer: each is late.
  FakeCapture c({{"SingleWorker", "0"}, {"SharedBuckets", "0"}});
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  c.kernel.hold_waits = true;
  std::vector<int> fds;
  c.start(&fds);
  Status late = c.col->read_held_records(Clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(late.code(), error::FAILURE);
  std::string want = "Perf worker 1 of " + std::to_string(cpus) +
                     " did not read its rings before the deadline";
  if (cpus > 1) want += " (nor did " + std::to_string(cpus - 1) + " more)";
  EXPECT_EQ(late.message(), want);
  // Let go, they answer.
  c.kernel.hold_waits = false;
  Status s = c.col->read_held_records(Clock::now() + kGenerous);
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_TRUE(c.col->stop_profiling().ok());
  c.samples();
}

// Counts the rings epoll reported (anything but the wake-up descriptor).
class RingReportCountingSys : public PerfSys {
 public:
  int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms) override {
    const int n = PerfSys::EpollWait(epfd, events, max_events, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != 0xFFFFFFFFu) ring_reports.fetch_add(1);
    }
    return n;
  }
  std::atomic<uint64_t> ring_reports{0};
};

TEST(PerfHeldRecordsTest, ABurningThreadsSamplesAreReadBeforeTheKernelWakesTheWorker) {
  QVP_REQUIRE_PERF();
  const auto& w = qvprof_test::LoadPerfWorkload(QVP_PERF_WORKLOAD);
  RingReportCountingSys sys;
  QVPQueue<QVPBuffer> fill(16, 1 << 20), write;
  std::unique_ptr<QVPPerfCollector> col(
      new QVPPerfCollector("PERFCollector", &fill, &write, &sys));
  // 4 MB rings: the kernel wakes the worker once one holds 2 MB, far more
  // than 100 ms of samples every 100 us.
  ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting(100000)},
                              {"Log2NumPages", "10"}})
                  .ok());
  ASSERT_TRUE(col->start_profiling().ok());
  const auto helpers = col->record_helpers();
  TakeSamples(helpers, &write, &fill);
  // This thread is the one sampled.
  qvprof_test::SpinFor(w.recurse, 8, 100);
  ASSERT_EQ(sys.ring_reports.load(), 0u) << "the kernel woke the worker: nothing to show";
  EXPECT_TRUE(TakeSamples(helpers, &write, &fill).empty());

  Status s = col->read_held_records(Clock::now() + kGenerous);
  ASSERT_TRUE(s.ok()) << s;
  const std::vector<CpuRecord> got = TakeSamples(helpers, &write, &fill);
  EXPECT_EQ(sys.ring_reports.load(), 0u);
  ASSERT_GE(got.size(), 10u);
  size_t in_workload = 0;
  for (const CpuRecord& r : got) {
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
    if (qvprof_test::FramesIn(r.chain, "qvp_workload_recurse") > 0) ++in_workload;
  }
  EXPECT_GE(in_workload * 2, got.size());
  EXPECT_TRUE(col->stop_profiling().ok());
  TakeSamples({}, &write, &fill);
  col.reset();
}

}  // namespace
}  // namespace qvprofiler
