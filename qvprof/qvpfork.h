// The profiler's control lock and its fork handling: the handlers that
// pause profiling around fork, and what a forked child does with the state
// it inherits.
//
// Lock order (a lock is only taken while holding those above it):
//   1. the control lock (g_control_mutex): held by every control operation
//      (configure, start, stop, suspend, resume), by the exit-time
//      destruction and by the last-thread end, and by a fork from the
//      pre-fork handler until the post-fork handlers end;
//   1a. the registration lock of the fork handlers (taken by a pausing fork
//      after the control lock, and by keep_fork_handlers_first without it);
//   2. the locks of outside libraries the control operations call into
//      (CUPTI, instrumented libraries) and the collectors' own locks;
//   3. the record helpers' locks, in the order of QVProf::helpers();
//   4. the fill queue's lock, then the write queue's lock (innermost).
// The pre-fork handler takes 1, then 3 and 4 (after pausing the collectors
// and the writer); the post-fork handlers release them in reverse order.
// An outside library's own pre-fork handler takes that library's lock (2)
// around the fork too: it must run after the core's, which is why the
// core's handlers are kept the newest registered (keep_fork_handlers_first)
// and the libraries a control operation loads are loaded before it takes
// the control lock. A fork that began before the newest registration (or
// after a library was loaded under the control lock) may still have run
// such a library's handler first: when it finds the control lock busy and
// libraries were loaded since the registration it came through, it does
// not wait but goes on without pausing anything, and its child records
// nothing. Nothing waited for under the control lock (the writer's and
// collectors' threads) takes it. Once process exit has begun,
// forks no longer wait for the control lock (the exit-time stop holds it).
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>

#include "qvprof/qvprof.h"

namespace qvprofiler {

// The live profiler, for the C entry points and the fork handlers: set by
// the constructor, cleared first thing by the destructor.
extern std::atomic<QVProf*> g_profiler;

// Takes / releases the control lock, keeping its owner's thread id.
void lock_control();
void unlock_control();

// The control lock: serialises the control operations and the fork
// handlers, which change the same state (the active flag, the writer's
// thread, the collectors). Two threads that fork at the same time would
// otherwise run their handlers interleaved, and a fork during a start or a
// stop would restart a writer whose thread still runs, or hand the child a
// half-done transition. The pre-fork handler takes it first and the
// post-fork handlers release it last (in the child the forking thread, the
// only thread there, holds it); every control operation holds it
// throughout. Nothing waited for under it (the writer's and collectors'
// threads) ever takes it and a control operation never forks. A control
// operation does call into outside libraries under it, whose own pre-fork
// handlers may take their locks: that is safe only because the core's
// pre-fork handler runs before theirs (see the lock order above); a
// library that loads another library itself while called under the lock
// is not covered. Statically initialised and never destroyed, so forks
// during process exit find it usable; once process exit has begun
// (begin_exit) the fork handlers no longer wait for it.
class ControlLock {
 public:
  ControlLock() { lock_control(); }
  ~ControlLock() { unlock_control(); }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;
};

// Takes the control lock unless it stays busy until `deadline`
// (CLOCK_REALTIME); true when taken.
bool lock_control_until(const timespec& deadline);
// Whether the calling thread holds the control lock (it is inside a control
// operation or a fork, e.g. when a signal handler that interrupted one calls
// exit()).
bool control_lock_held_by_caller();

// Process exit: from begin_exit on (the profiler's destruction) the fork
// handlers neither wait for the control lock nor touch the profiler, a
// child forked then records nothing, and control operations are refused.
void begin_exit();
bool exit_begun();
// Whether control operations are refused: process exit has begun, or this
// process is a child forked while the profiler could not be paused (see
// atfork_prep), which records nothing. control_refusal gives the status.
bool control_refused();
Status control_refusal();

// The registration lock (see keep_fork_handlers_first), held by a fork that
// pauses the profiler from its pre-fork handler until its post-fork
// handlers end, after the control lock.
void lock_registration_for_fork();
void unlock_registration_after_fork();

// Registers the core's fork handlers (atfork_prep, atfork_parent,
// atfork_children) for the life of the process; logs a failure at WARNING.
void register_fork_handlers();

// Keeps the core's pre-fork handler ahead of the pre-fork handlers of every
// library loaded so far. The C library runs pre-fork handlers newest first:
// a library loaded after the core (CUPTI at the first GPU start, an
// instrumented library) would take its own lock in its handler before the
// core's handler waits for the control lock, while a control operation
// holding the control lock waits for that library's lock. So whenever
// libraries were loaded since the last registration, the core's handlers
// are registered again, newest (at most 64 times). One fork runs every
// registration; only the first pre-fork call and the last post-fork call of
// a fork act.
// Called by the control operations before they take the control lock,
// after loading what they will call into.
void keep_fork_handlers_first();

// Registers fork handlers that stay registered for the life of the process
// (the C library takes a module's handlers away while it finalises the
// module at exit, also under the feet of a thread that is forking). The
// module is kept loaded so the handlers' code stays mapped. Returns 0 or
// an error number.
int register_process_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace qvprofiler
