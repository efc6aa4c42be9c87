// The profiler's control lock and its fork handling: the handlers that
// pause profiling around fork, and what a forked child does with the state
// it inherits.
//
// Lock order (a lock is only taken while holding those above it):
//   1. the control lock (g_control_mutex): held by every control operation
//      (configure, start, stop, suspend, resume), by the exit-time
//      destruction and by the last-thread end, and by a fork from the
//      pre-fork handler until the post-fork handlers end;
//   2. the collectors' own locks (taken by their operations);
//   3. the record helpers' locks, in the order of QVProf::helpers();
//   4. the fill queue's lock, then the write queue's lock (innermost).
// The pre-fork handler takes 1, then 3 and 4 (after pausing the collectors
// and the writer); the post-fork handlers release them in reverse order.
// Nothing waited for under the control lock (the writer's and collectors'
// threads) takes it.
#pragma once

#include <pthread.h>

#include <atomic>

#include "qvprof/qvprof.h"

namespace qvprofiler {

// The live profiler, for the C entry points and the fork handlers: set by
// the constructor, cleared first thing by the destructor.
extern std::atomic<QVProf*> g_profiler;

// The control lock: serialises the control operations and the fork
// handlers, which change the same state (the active flag, the writer's
// thread, the collectors). Two threads that fork at the same time would
// otherwise run their handlers interleaved, and a fork during a start or a
// stop would restart a writer whose thread still runs, or hand the child a
// half-done transition. The pre-fork handler takes it first and the
// post-fork handlers release it last (in the child the forking thread, the
// only thread there, holds it); every control operation holds it
// throughout. Nothing waited for under it (the writer's and collectors'
// threads) ever takes it, and a control operation never forks, so it
// cannot deadlock. Statically initialised and never destroyed, so forks
// during process exit find it usable.
extern pthread_mutex_t g_control_mutex;

// Holds the control lock for its lifetime.
class ControlLock {
 public:
  ControlLock() { pthread_mutex_lock(&g_control_mutex); }
  ~ControlLock() { pthread_mutex_unlock(&g_control_mutex); }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;
};

}  // namespace qvprofiler
