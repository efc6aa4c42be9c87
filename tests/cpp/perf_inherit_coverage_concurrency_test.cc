// Which threads inherited events follow, as a fake kernel's fork and exit
// records tell, while another thread reads the records as a perf worker
// does; and the decision the pre-fork handler takes for the thread that
// forks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvprof/cpu/perf_inherit_coverage.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"

namespace qvprofiler {
namespace {

using qvprof_test::FakePerfKernel;
using Verdict = InheritCoverage::Verdict;
using Words = std::vector<uint64_t>;

constexpr uint32_t kCpus = 2;
constexpr uint32_t kOtherThread = 999001;

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t Pair(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }
uint64_t Header(uint32_t type, uint64_t size) { return uint64_t{type} | (size << 48); }

// A fork or exit record as the tracking events write it (no sample
// identity).
Words TaskRecord(uint32_t type, uint32_t pid, uint32_t tid, uint64_t time) {
  return {Header(type, 32), Pair(pid, pid), Pair(tid, pid), time};
}
Words Created(uint32_t tid, uint64_t time, uint32_t pid = static_cast<uint32_t>(getpid())) {
  return TaskRecord(PERF_RECORD_FORK, pid, tid, time);
}
Words Ended(uint32_t tid, uint64_t time) {
  return TaskRecord(PERF_RECORD_EXIT, static_cast<uint32_t>(getpid()), tid, time);
}

// A tracker for the calling thread on a fake kernel, read all along by a
// second thread, once started, as a perf worker reads it.
struct Tracker {
  explicit Tracker(bool read_all_along = true)
      : coverage(InheritCoverage::Start(&kernel, 0, kCpus)) {
    if (read_all_along) start_reader();
  }
  ~Tracker() {
    done.store(true);
    if (reader.joinable()) reader.join();
  }
  void start_reader() {
    reader = std::thread([this] {
      while (!done.load()) {
        coverage->read_if_free();
        std::this_thread::yield();
      }
    });
  }
  // The ring of the tracking event on `cpu`.
  int ring(uint32_t cpu) { return kernel.opened()[cpu]; }

  FakePerfKernel kernel;
  std::unique_ptr<InheritCoverage> coverage;
  std::atomic<bool> done{false};
  std::thread reader;
};

TEST(InheritCoverageTest, RecordsTellWhichThreadsAreFollowed) {
  const uint32_t me = static_cast<uint32_t>(Gettid());
  struct Published {
    uint32_t cpu;
    Words words;
  };
  struct Case {
    const char* name;
    uint32_t tid;
    std::vector<Published> records;
    Verdict want;
  } cases[] = {
      {"the thread the events were opened for", me, {}, Verdict::kFollowed},
      {"a thread no record names", kOtherThread, {}, Verdict::kNotFollowed},
      {"a thread a followed thread created", kOtherThread,
       {{1, Created(kOtherThread, 100)}}, Verdict::kFollowed},
      {"a thread of a followed child process", kOtherThread,
       {{0, Created(kOtherThread, 100, 1)}}, Verdict::kNotFollowed},
      {"a followed thread that ended, its end read before its creation", kOtherThread,
       {{0, Ended(kOtherThread, 200)}, {1, Created(kOtherThread, 100)}}, Verdict::kNotFollowed},
      {"the id of an ended thread taken again by a followed thread", kOtherThread,
       {{1, Created(kOtherThread, 100)},
        {0, Ended(kOtherThread, 200)},
        {0, Created(kOtherThread, 300)}},
       Verdict::kFollowed},
      {"the thread the events were opened for, ended", me, {{1, Ended(me, 50)}},
       Verdict::kNotFollowed},
      {"a thread no record names, after a lost record", kOtherThread,
       {{0, {Header(PERF_RECORD_LOST, 24), 1, 3}}}, Verdict::kUnknown},
      {"a thread no record names, in a damaged ring", kOtherThread,
       {{1, {Header(PERF_RECORD_FORK, 0)}}}, Verdict::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are read in one go, the rings in the order of their
    // CPUs; then again and again, alongside a reader.
    Tracker t(false);
    ASSERT_TRUE(t.coverage->tracking());
    for (const Published& p : c.records) t.kernel.publish(t.ring(p.cpu), p.words, false);
    EXPECT_EQ(t.coverage->verdict_for(static_cast<pid_t>(c.tid)), c.want);
    // Reading again changes nothing: an ended thread stays ended when it
    // is forgotten.
    t.start_reader();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(t.coverage->verdict_for(static_cast<pid_t>(c.tid)), c.want) << "read " << i;
    }
  }
}

// A record that runs across the end of a ring is read whole.
TEST(InheritCoverageTest, ARecordAcrossTheEndOfTheRingIsReadWhole) {
  Tracker t;
  const int fd = t.ring(0);
  // 16 bytes of a kind not followed, then records of another process up to
  // 16 bytes before the end: the next record is split in two halves.
  const uint64_t data = t.kernel.ring(fd)->data_size;
  t.kernel.publish(fd, {Header(PERF_RECORD_COMM, 16), 0}, false);
  for (uint64_t at = 16; at + 32 <= data; at += 32) {
    t.kernel.publish(fd, Created(kOtherThread, 1, 1), false);
  }
  EXPECT_EQ(t.coverage->verdict_for(static_cast<pid_t>(kOtherThread)), Verdict::kNotFollowed);
  EXPECT_EQ(t.kernel.tail(fd), data - 16);
  t.kernel.publish(fd, Created(kOtherThread, 100), false);
  EXPECT_EQ(t.coverage->verdict_for(static_cast<pid_t>(kOtherThread)), Verdict::kFollowed);
  EXPECT_EQ(t.kernel.tail(fd), data + 16);
}

// The pre-fork handler decides for the thread that forks, while the
// reader runs: a thread the records name as created by a followed thread,
// and one they do not name. The decision is the forking thread's: another
// thread finds none.
TEST(InheritCoverageTest, TheForkingThreadsVerdictReachesTheChild) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "not named");
    Tracker t;
    pid_t child = -1;
    std::thread forker([&] {
      if (named) t.kernel.publish(t.ring(1), Created(static_cast<uint32_t>(Gettid()), 100), false);
      child = fork();
      if (child == 0) {
        const Verdict v = t.coverage->fork_verdict();
        _exit(v == (named ? Verdict::kFollowed : Verdict::kNotFollowed) ? 0 : 1);
      }
    });
    forker.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qvprof_test::WaitForChild(child, 30));
    EXPECT_EQ(t.coverage->fork_verdict(), Verdict::kUnknown);
  }
}

}  // namespace
}  // namespace qvprofiler
