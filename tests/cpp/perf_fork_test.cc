// CPU sampling across fork and exit: a child forgets its parent's capture
// (no ioctl, no munmap, no join), may start one of its own (not with
// inherited events), and the parent samples on; a process that exits while
// capturing stops its workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "qvprof/cpu/qvpperfcollector.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/perf_check.h"
#include "tests/support/perf_workload.h"

namespace qvprofiler {
namespace {

using namespace perfevent;
using qvprof_test::CpuRecord;
using qvprof_test::FramesIn;
using qvprof_test::OfKind;
using qvprof_test::SpinFor;

const qvprof_test::PerfWorkload& Workload() { return qvprof_test::LoadPerfWorkload(QVP_PERF_WORKLOAD); }

// The real system, with the calls a forked child must not make counted.
class CountingSys : public PerfSys {
 public:
  int Ioctl(int fd, unsigned long request, unsigned long arg) override {
    ioctls.fetch_add(1);
    return PerfSys::Ioctl(fd, request, arg);
  }
  int Unmap(void* addr, size_t length) override {
    unmaps.fetch_add(1);
    return PerfSys::Unmap(addr, length);
  }
  std::atomic<int> ioctls{0}, unmaps{0};
};

// What the profiler core does around fork: nothing is locked in the parent;
// the child makes the queues and helpers anew (the child body then has the
// collector forget its threads). With a fake kernel, its own lock is held across the fork: the
// parent's worker takes it on every wait, and the child must not inherit it
// taken (the fake is the test's, not the product's). The caller forks only
// once start or resume has returned: by then the parent's workers are set up
// and allocate nothing more, since a thread allocating at a fork can leave a
// sanitizer's allocator locked in the child.
template <typename Child>
pid_t ForkLikeTheCore(QVPPerfCollector* col, QVPQueue<QVPBuffer>* fill,
                      QVPQueue<QVPBuffer>* write, qvprof_test::FakePerfKernel* kernel,
                      Child child) {
  if (kernel != nullptr) kernel->lock_for_fork();
  const pid_t pid = fork();
  if (kernel != nullptr) kernel->unlock_after_fork();
  if (pid == 0) {
    fill->rebuild_in_child([](QVPBuffer* b) { b->num_bytes = 0; });
    write->rebuild_in_child([](QVPBuffer*) {});
    for (auto& h : col->record_helpers()) h->rebuild_in_child();
    child();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

TEST(PerfForkTest, ChildForgetsTheParentsCaptureAndSamplesItself) {
  QVP_REQUIRE_PERF();
  const auto& w = Workload();
  CountingSys sys;
  QVPQueue<QVPBuffer> fill(16, 1 << 20), write;
  std::unique_ptr<QVPPerfCollector> col(new QVPPerfCollector("PERFCollector", &fill, &write, &sys));
  ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()}}).ok());
  ASSERT_TRUE(col->start_profiling().ok());
  SpinFor(w.recurse, 8, 50);
  std::vector<int64_t> parent_fds;
  for (const auto& d : col->handler()->perf_fds()) parent_fds.push_back(d.fd);

  const pid_t child = ForkLikeTheCore(col.get(), &fill, &write, nullptr, [&] {
    sys.ioctls.store(0);
    sys.unmaps.store(0);
    col->after_fork_in_child();
    EXPECT_EQ(sys.ioctls.load(), 0);
    EXPECT_EQ(sys.unmaps.load(), 0);
    EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
    for (int64_t fd : parent_fds) EXPECT_EQ(fcntl(static_cast<int>(fd), F_GETFD), -1);
    EXPECT_FALSE(col->handler()->capturing());
    // Following the fork: the child's own capture.
    ASSERT_TRUE(col->resume_profiling().ok());
    EXPECT_TRUE(col->handler()->capturing());
    SpinFor(w.other, 8, 100);
    Status s = col->stop_profiling();
    EXPECT_TRUE(s.ok()) << s;
    std::vector<CpuRecord> recs;
    qvprof_test::DrainRecords(&write, &fill, &recs);
    size_t own = 0;
    for (const auto& r : OfKind(recs, SAMPLE)) {
      EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
      if (FramesIn(r.chain, "qvp_workload_other") > 0) ++own;
    }
    EXPECT_GT(own, 0u);
    col.reset();  // no join of the parent's threads, no terminate
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(qvprof_test::WaitForChild(child, 60));
  // The parent's sampling went on through the child's closing of its
  // copies.
  std::vector<CpuRecord> before;
  qvprof_test::DrainRecords(&write, &fill, &before);
  SpinFor(w.other, 8, 100);
  ASSERT_TRUE(col->stop_profiling().ok());
  std::vector<CpuRecord> after;
  qvprof_test::DrainRecords(&write, &fill, &after);
  size_t other = 0;
  for (const auto& r : OfKind(after, SAMPLE)) {
    if (FramesIn(r.chain, "qvp_workload_other") > 0) ++other;
  }
  EXPECT_GT(other, 0u);
  EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
}

TEST(PerfForkTest, AnIdleChildDestroysItsCollectorWithoutWaiting) {
  qvprof_test::FakePerfKernel kernel;
  QVPQueue<QVPBuffer> fill(8, 1 << 16), write;
  std::unique_ptr<QVPPerfCollector> col(
      new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
  ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()}, {"CPU", "0"}})
                  .ok());
  ASSERT_TRUE(col->start_profiling().ok());
  const pid_t child = ForkLikeTheCore(col.get(), &fill, &write, &kernel, [&] {
    kernel.reset_counts();
    col->after_fork_in_child();
    EXPECT_EQ(kernel.ioctl_count(), 0);
    EXPECT_EQ(kernel.unmap_count(), 0);
    // The helper of the forgotten capture stays listed until it is gone.
    EXPECT_EQ(col->record_helpers().size(), 1u);
    EXPECT_TRUE(col->stop_profiling().ok());
    col.reset();
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(qvprof_test::WaitForChild(child, 30));
  Status s = col->stop_profiling();
  EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
  EXPECT_EQ(kernel.open_descriptors(), 0);
  EXPECT_EQ(kernel.live_mappings(), 0);
}

// A following child opens a capture of its own only without inherited
// events: with them, the parent's capture samples the child already.
TEST(PerfForkTest, FollowingChildOpensEventsOnlyWithoutInheritance) {
  for (const bool inherit : {false, true}) {
    qvprof_test::FakePerfKernel kernel;
    QVPQueue<QVPBuffer> fill(8, 1 << 16), write;
    std::unique_ptr<QVPPerfCollector> col(
        new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
    ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()},
                                {"CPU", "0"},
                                {"InheritEvents", inherit ? "1" : "0"}})
                    .ok());
    ASSERT_TRUE(col->start_profiling().ok());
    const pid_t child = ForkLikeTheCore(col.get(), &fill, &write, &kernel, [&] {
      col->after_fork_in_child();
      const size_t opened = kernel.opened().size();
      Status s = col->resume_profiling();
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(col->handler()->capturing(), !inherit);
      EXPECT_EQ(kernel.opened().size() - opened, inherit ? 0u : 1u);
      s = col->stop_profiling();
      EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
      col.reset();
    });
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(child, 30)) << "InheritEvents " << inherit;
    Status s = col->stop_profiling();
    EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
  }
}

TEST(PerfForkTest, ExitWhileCapturingStopsTheWorkers) {
  QVP_REQUIRE_PERF();
  // The child exits with the capture running: the collector's destructor
  // stops and joins its workers; nothing terminates the process.
  EXPECT_TRUE(qvprof_test::RunInChild(
      [] {
        static QVPQueue<QVPBuffer> fill(8, 1 << 20), write;
        static QVPPerfCollector* col = new QVPPerfCollector("PERFCollector", &fill, &write);
        ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()}}).ok());
        ASSERT_TRUE(col->start_profiling().ok());
        SpinFor(Workload().recurse, 4, 30);
        delete col;
        EXPECT_TRUE(qvprof_test::NoThreadsNamed("qvp-perf"));
        EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
      },
      60));
}

// A following child sampled through inherited events opens no events at
// any start of its own: following the fork, and after each stop and start
// of its script; nor does a process it forks in turn. Without inheritance
// each of its starts opens its own.
TEST(PerfForkTest, InheritedChildOpensNoEventsAtAnyStart) {
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "InheritEvents 1" : "InheritEvents 0");
    qvprof_test::FakePerfKernel kernel;
    QVPQueue<QVPBuffer> fill(8, 1 << 16), write;
    std::unique_ptr<QVPPerfCollector> col(
        new QVPPerfCollector("PERFCollector", &fill, &write, &kernel));
    ASSERT_TRUE(col->configure({{"EventConfigs", qvprof_test::CpuClockSetting()},
                                {"CPU", "0"},
                                {"InheritEvents", inherit ? "1" : "0"}})
                    .ok());
    ASSERT_TRUE(col->start_profiling().ok());
    auto stop = [&col] {
      Status s = col->stop_profiling();
      EXPECT_TRUE(s.ok() || s.code() == error::END_OF_DATA) << s;
    };
    const pid_t child = ForkLikeTheCore(col.get(), &fill, &write, &kernel, [&] {
      col->after_fork_in_child();
      const size_t opened = kernel.opened().size();
      Status s = col->resume_profiling();  // following the fork
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(col->handler()->capturing(), !inherit);
      for (int i = 0; i < 2; ++i) {
        stop();
        s = col->start_profiling();
        EXPECT_TRUE(s.ok()) << s;
        EXPECT_EQ(col->handler()->capturing(), !inherit) << "start " << i;
      }
      EXPECT_EQ(kernel.opened().size() - opened, inherit ? 0u : 3u);
      stop();
      const pid_t grandchild = ForkLikeTheCore(col.get(), &fill, &write, &kernel, [&] {
        col->after_fork_in_child();
        const size_t before = kernel.opened().size();
        Status gs = col->start_profiling();
        EXPECT_TRUE(gs.ok()) << gs;
        EXPECT_EQ(kernel.opened().size() - before, inherit ? 0u : 1u);
        stop();
        col.reset();
      });
      ASSERT_GT(grandchild, 0);
      EXPECT_TRUE(qvprof_test::WaitForChild(grandchild, 30)) << "the child's child";
      col.reset();
    });
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(child, 60)) << "following child";
    stop();
  }
}

}  // namespace
}  // namespace qvprofiler
