#include "qvprof/qvpcontrol.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvprof/qvpfork.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The gate. Never destroyed: forks and control calls during process exit
// find it usable. (The mutex's destructor does nothing. The condition
// variable's would wait for ever at exit for a thread still waiting in a
// transition's entry behind one that never ends, such as a control call
// the exiting thread was inside of when a signal handler called exit(): it
// is held through a reference to an object never destroyed.)
std::mutex g_mutex;
std::condition_variable& g_changed = *new std::condition_variable();
// Written under g_mutex; read under it, and by a forked child in its copy
// (see mark_transition).
std::atomic<bool> g_transition{false};
// Guarded by g_mutex.
int g_forks = 0;
// Written under g_mutex, read without it.
std::atomic<pid_t> g_transition_owner{0};
std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_inert{false};
std::atomic<uint64_t> g_inert_drops{0};
std::atomic<bool> g_forked_child{false};

// Set while this thread holds g_mutex (or waits on g_changed): a fork from
// a signal handler that interrupted it must not take g_mutex again.
thread_local bool t_in_gate = false;

class GateLock {
 public:
  GateLock() : lock_(g_mutex) { t_in_gate = true; }
  ~GateLock() { t_in_gate = false; }
  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

bool busy() { return g_transition.load(std::memory_order_relaxed); }

// Marks a transition under way, before any of its changes: the fence keeps
// every store this thread makes after it (the transition's changes to the
// profiler's parts) from becoming visible, and so from being in a fork's
// copy, before the mark and the stores before the fence (qvpcontrol.h).
void mark_transition() {
  g_transition.store(true, std::memory_order_relaxed);
  g_transition_owner.store(current_tid(), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// Unmarks it after all of its changes: the release store makes every store
// of this thread before it visible, and so in a fork's copy, no later than
// the unmark itself.
void unmark_transition() {
  g_transition.store(false, std::memory_order_release);
  g_transition_owner.store(0, std::memory_order_relaxed);
}

}  // namespace

Transition::Transition() {
  if (control_refused()) return;
  // A control call from a signal handler that interrupted a control call of
  // the same thread would wait for itself.
  if (transition_held_by_caller()) return;
  GateLock lock;
  g_changed.wait(lock.get(), [] { return !busy() || control_refused(); });
  if (control_refused()) return;
  mark_transition();
  entered_ = true;
}

Transition::~Transition() {
  if (!entered_) return;
  {
    GateLock lock;
    unmark_transition();
  }
  g_changed.notify_all();
}

bool enter_exit_transition(const timespec& deadline) {
  GateLock lock;
  g_exit_begun.store(true);
  // A fork's copy that holds any later store of this thread holds exit
  // begun (see mark_transition).
  std::atomic_thread_fence(std::memory_order_release);
  const auto until = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec)));
  // Waiting transitions see exit begun and give up.
  g_changed.notify_all();
  if (!g_changed.wait_until(lock.get(), until, [] { return !busy(); })) return false;
  mark_transition();
  return true;
}

void end_exit_transition() {
  {
    GateLock lock;
    unmark_transition();
  }
  g_changed.notify_all();
}

bool transition_held_by_caller() {
  return g_transition_owner.load(std::memory_order_relaxed) == current_tid();
}

bool exit_begun() { return g_exit_begun.load(); }

bool process_inert() { return g_inert.load(std::memory_order_relaxed); }

bool control_refused() { return g_exit_begun.load() || g_inert.load(); }

Status control_refusal() {
  if (g_inert.load()) {
    return Status(error::FAILED_PRECONDITION,
                  "This process was forked while the profiler was changing state: the profiler "
                  "records nothing and takes no control calls here");
  }
  if (g_exit_begun.load()) {
    return Status(error::FAILED_PRECONDITION,
                  "The process is exiting: the profiler takes no more control calls");
  }
  return Status(error::FAILED_PRECONDITION,
                "A profiler operation of this thread is in progress (a call from a signal "
                "handler?)");
}

void note_inert_drop() {
  if (g_inert_drops.fetch_add(1, std::memory_order_relaxed) == 0) {
    LOG(WARNING) << "This process was forked while the profiler was changing state: its "
                    "annotations are dropped and counted, and the profiler takes no control "
                    "calls here";
  }
}

uint64_t inert_drops() { return g_inert_drops.load(std::memory_order_relaxed); }

bool process_is_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

ForkSnapshot note_fork_begins() {
  ForkSnapshot snap;
  if (t_in_gate) {
    // This thread was interrupted inside the gate: whatever it was doing is
    // half done.
    snap.child_inert = true;
    return snap;
  }
  GateLock lock;
  ++g_forks;
  fork_suspend = true;
  return snap;
}

void note_fork_ends_in_parent() {
  if (t_in_gate) return;  // see note_fork_begins: not counted
  {
    GateLock lock;
    if (--g_forks == 0) fork_suspend = false;
  }
  g_changed.notify_all();
}

void note_fork_ends_in_child(const ForkSnapshot& snapshot) {
  // The gate as fork copied it: a transition marked under way (it marks
  // itself before it changes anything, and unmarks itself after) means the
  // profiler was copied half changed. The copy is this process's memory now,
  // which no other thread changes: relaxed loads read it. What makes the
  // copy consistent is the marking thread's order (qvpcontrol.h).
  const bool inert = snapshot.child_inert || g_transition.load(std::memory_order_relaxed) ||
                     g_exit_begun.load(std::memory_order_relaxed) ||
                     g_inert.load(std::memory_order_relaxed);
  renew_in_child(g_mutex);
  renew_in_child(g_changed);
  t_in_gate = false;
  g_transition.store(false, std::memory_order_relaxed);
  g_forks = 0;
  fork_suspend = false;
  g_transition_owner.store(0, std::memory_order_relaxed);
  g_exit_begun.store(false);
  g_inert_drops.store(0, std::memory_order_relaxed);
  g_inert.store(inert);
  g_forked_child.store(true);
}

}  // namespace qvprofiler
