// The followers' table across processes: who is asked, who is waited for,
// and what a full table says. Each scenario runs in a child process of its
// own (the table is made once per process tree).
#include "qvprof/qvpfollowers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qvprof/qvpidleflush.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/record_pipeline.h"

namespace qvprofiler {
namespace {

using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using std::chrono::milliseconds;

// A forked process of the scenario. It says it is ready by writing to
// `ready` (or by closing its end: an exec does), and ends when the scenario
// closes `done`.
struct Gate {
  int ready[2] = {-1, -1};
  int done[2] = {-1, -1};
  Gate() {
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
  }
  // In the forked process.
  void say_ready() {
    close(ready[0]);
    close(done[1]);
    const char c = 'r';
    EXPECT_EQ(write(ready[1], &c, 1), 1);
    close(ready[1]);
  }
  void wait_for_done() {
    char c;
    while (read(done[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // In the scenario.
  void wait_ready() {
    close(ready[1]);
    close(done[0]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  void release() { close(done[1]); }
};

// Forks a follower that holds a slot and never answers (no flush thread):
// what a follower stuck in its work looks like to an asker. `before_ready`
// runs in it after the join.
template <typename Body>
pid_t fork_silent_follower(Gate* gate, Body before_ready) {
  const pid_t pid = fork();
  if (pid == 0) {
    // What the profiler's fork handler does in every child.
    followers_after_fork_in_child();
    if (follower_join() < 0) _exit(3);
    before_ready();
    gate->say_ready();
    gate->wait_for_done();
    _exit(0);
  }
  return pid;
}
pid_t fork_silent_follower(Gate* gate) {
  return fork_silent_follower(gate, [] {});
}

// Two askers at once, and a follower that answers: each asker counts an
// answer to its own request or a later one, so neither waits for its
// timeout.
TEST(Followers, OverlappingRequestsAreEachAnswered) {
  EXPECT_TRUE(RunInChild([] {
    ASSERT_TRUE(followers_table_ready());
    Gate gate;
    const pid_t follower = fork();
    if (follower == 0) {
      followers_after_fork_in_child();
      qvprof_test::RecordPipeline p;
      QVPIdleFlusher flusher(std::chrono::hours(1), std::chrono::hours(1));
      if (!flusher.start({p.helper}, [] { return true; }).ok()) _exit(3);
      gate.say_ready();
      gate.wait_for_done();
      flusher.stop();
      _exit(0);
    }
    gate.wait_ready();
    for (int round = 0; round < 20; ++round) {
      int late[2] = {-1, -1};
      std::thread other([&late] { late[1] = write_followers(milliseconds(10000)); });
      late[0] = write_followers(milliseconds(10000));
      other.join();
      ASSERT_EQ(late[0], 0) << "round " << round;
      ASSERT_EQ(late[1], 0) << "round " << round;
    }
    gate.release();
    EXPECT_TRUE(qvprof_test::WaitForChild(follower, 60));
  }));
}

// A process asks only the followers it forked and theirs: a sibling that
// forked none returns at once, while its parent waits for its child and
// grandchild, also once the child has died.
TEST(Followers, AnAskerWaitsOnlyForItsOwnDescendants) {
  EXPECT_TRUE(RunInChild([] {
    ASSERT_TRUE(followers_table_ready());
    Gate child_gate;
    Gate grandchild_gate;
    const pid_t child = fork_silent_follower(&child_gate, [&grandchild_gate] {
      const pid_t grandchild = fork_silent_follower(&grandchild_gate);
      if (grandchild < 0) _exit(4);
      grandchild_gate.wait_ready();
    });
    child_gate.wait_ready();

    // A sibling of the follower, itself no follower's parent.
    const pid_t sibling = fork();
    if (sibling == 0) _exit(write_followers(milliseconds(30000)) == 0 ? 0 : 5);
    EXPECT_EQ(qvprof_test::WaitForChildExitCode(sibling, 60), 0);

    EXPECT_EQ(write_followers(milliseconds(100)), 2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The grandchild still runs: it is still this process's to wait for.
    EXPECT_EQ(write_followers(milliseconds(100)), 1);
    // The grandchild's gate ends with the scenario's process group.
  }));
}

// A follower names the processes it descends from: a grandchild is still
// asked by the scenario once the process between them has given its slot
// back (stopped recording, living on) or has died.
TEST(Followers, AGrandchildIsAskedAfterItsParentStoppedRecordingOrDied) {
  for (const bool parent_dies : {false, true}) {
    EXPECT_TRUE(RunInChild([parent_dies] {
      ASSERT_TRUE(followers_table_ready());
      Gate child_gate;
      Gate grandchild_gate;  // held open here: the grandchild outlives its parent
      const pid_t child = fork();
      if (child == 0) {
        followers_after_fork_in_child();
        const int slot = follower_join();
        if (slot < 0) _exit(3);
        // The grandchild must not hold this process's gate open.
        close(child_gate.done[1]);
        child_gate.done[1] = -1;
        if (fork_silent_follower(&grandchild_gate) < 0) _exit(4);
        grandchild_gate.wait_ready();
        follower_leave(slot);
        child_gate.say_ready();
        child_gate.wait_for_done();
        _exit(0);
      }
      child_gate.wait_ready();
      if (parent_dies) kill(child, SIGKILL);
      EXPECT_EQ(write_followers(milliseconds(100)), 1);
      child_gate.release();
      EXPECT_EQ(qvprof_test::WaitForChildExitCode(child, 60), parent_dies ? -1 : 0);
      // The grandchild's gate ends with the scenario's process.
    })) << (parent_dies ? "the parent died" : "the parent stopped recording");
  }
}

// A request that meets a stopping follower (its flush thread stopped before
// the writer has written what it held) is not answered by the stop: the
// asker, here the follower itself as it ends, waits until the slot is
// given back once the writer has written everything.
TEST(Followers, AStoppingFollowerIsWaitedForUntilItsSlotIsGivenBack) {
  EXPECT_TRUE(RunInChild([] {
    ASSERT_TRUE(followers_table_ready());
    qvprof_test::RecordPipeline p;
    std::atomic<bool> written{false};
    QVPIdleFlusher flusher(std::chrono::hours(1), std::chrono::hours(1));
    ASSERT_TRUE(flusher.start({p.helper}, [&written] { return written.load(); }).ok());
    ASSERT_TRUE(p.append(2));
    std::atomic<int> late{-1};
    std::thread asker([&late] { late = write_followers(milliseconds(30000)); });
    // The thread hands the buffer over for the request and waits for the
    // writer; the stop comes first.
    QVPBuffer* b = p.wait_written();
    ASSERT_NE(b, nullptr);
    flusher.stop();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(late.load(), -1) << "answered before anything was written";
    written = true;
    flusher.give_back_slot();
    asker.join();
    EXPECT_EQ(late.load(), 0);
    p.recycle(b);
  }));
}

// How many descriptors of this process name the followers' table's file.
int TableDescriptors() {
  int n = 0;
  for (const std::string& name : qvprof_test::ListDir("/proc/self/fd")) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).find("qvprof-followers") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// A forked child opens the description its slot's lock is held through in
// its fork handler, while it has one thread; a join later opens none, so no
// fork by another thread can copy one unnoticed into a child that would
// keep the slot held after the follower ended.
TEST(Followers, AForkedChildsJoinOpensNoDescriptor) {
  EXPECT_TRUE(RunInChild([] {
    ASSERT_TRUE(followers_table_ready());
    const pid_t pid = fork();
    if (pid == 0) {
      followers_after_fork_in_child();
      const int before = TableDescriptors();
      if (follower_join() < 0) _exit(3);
      _exit(before == 2 && TableDescriptors() == 2 ? 0 : 4);
    }
    EXPECT_EQ(qvprof_test::WaitForChildExitCode(pid, 60), 0);
  }));
}

// A follower that exec'd, or died, no longer runs this profiler: it is not
// waited for, although its process (the exec'd one) still runs.
TEST(Followers, FollowersThatExecOrDieAreNotWaitedFor) {
  EXPECT_TRUE(RunInChild([] {
    ASSERT_TRUE(followers_table_ready());
    // One that died without giving its slot back, not reaped yet.
    Gate dead_gate;
    const pid_t dead = fork_silent_follower(&dead_gate);
    dead_gate.wait_ready();
    kill(dead, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, dead, &info, WEXITED | WNOWAIT);

    Gate gate;
    const pid_t pid = fork();
    if (pid == 0) {
      followers_after_fork_in_child();
      if (follower_join() < 0) _exit(3);
      close(gate.ready[0]);
      close(gate.done[0]);
      close(gate.done[1]);
      // The ready pipe's write end is closed by the exec.
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(4);
    }
    gate.wait_ready();
    EXPECT_EQ(write_followers(milliseconds(30000)), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    waitpid(dead, nullptr, 0);
  }));
}

// A full table is said once per process tree; the slot of a follower that
// died without giving it back is taken over.
TEST(Followers, AFullTableIsSaidOnceAndStaleSlotsAreTakenOver) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        ASSERT_TRUE(followers_table_ready());
        const int slots = followers_table_slots();
        // This process fills every slot but one.
        for (int i = 0; i < slots - 1; ++i) ASSERT_GE(follower_join(), 0) << i;
        Gate gate;
        const pid_t last = fork_silent_follower(&gate);
        gate.wait_ready();
        kill(last, SIGKILL);
        waitpid(last, nullptr, 0);
        const int taken_over = follower_join();
        EXPECT_GE(taken_over, 0);
        EXPECT_EQ(follower_join(), -1);
        EXPECT_EQ(follower_join(), -1);
        // A later process of the tree finds it full too, and says nothing.
        const pid_t child = fork();
        if (child == 0) {
          followers_after_fork_in_child();
          _exit(follower_join() == -1 ? 0 : 6);
        }
        EXPECT_EQ(qvprof_test::WaitForChildExitCode(child, 60), 0);
        follower_leave(taken_over);
        EXPECT_EQ(follower_join(), taken_over);
      },
      &err));
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "The table of forked processes that record is full"),
            1u)
      << err;
}

}  // namespace
}  // namespace qvprofiler
