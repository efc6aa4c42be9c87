// The profiler's fork handlers.
//
// The protocol holds whatever order the C library runs the handlers of the
// process's libraries in:
//  - Nothing is paused before a fork and no lock is held across it. The
//    pre-fork handler only notes the fork at the controller's gate
//    (qvpcontrol.h), which takes a mutex whose holders never wait for
//    anything while holding it; it never waits for a control operation.
//    So no other library's pre-fork handler can be waiting for a thread
//    that waits for the profiler, and the profiler's handlers never wait
//    for a lock an outside library's handler took.
//  - The parent's threads (writer, collectors) run on through the fork.
//  - The child rebuilds what it uses: the locks, queues and buffers the
//    parent's threads may have been using at the fork are made anew, the
//    parent's buffered records are the parent's. Then, by the snapshot
//    taken before the fork, the child follows the fork (a trace of its
//    own), stays idle, or is inert (a control operation was half done at
//    the fork, or the process was exiting).
//  - The handlers, and a child's path up to its first control call, take
//    no C library lock that fork may leave held by a thread of the parent:
//    no localtime_r or other time-zone conversion (log lines use an offset
//    computed beforehand, utils/localtime.h), no dl_iterate_phdr, no stdio
//    (log lines are written with write(2)). Memory allocation is fork-safe
//    in the C library and is used.
#pragma once

#include "qvprof/qvpcontrol.h"
#include "qvprof/qvpexport.h"

// Set while a fork is in progress (from the pre-fork handler to the end of
// the post-fork handlers).
extern "C" QVP_EXPORT bool fork_suspend;

// The fork handlers, registered once by the profiler. They note the fork at
// the controller's gate and, in the child, have the profiler rebuild (see
// above).
extern "C" QVP_EXPORT void atfork_prep();
extern "C" QVP_EXPORT void atfork_parent();
extern "C" QVP_EXPORT void atfork_children();

namespace qvprofiler {

// What the fork handlers drive, in one direction: the profiler implements
// it and registers itself.
class ForkFollower {
 public:
  // In the child, once the gate was rebuilt (the process is inert when the
  // snapshot says so). The calling thread is the child's only one.
  virtual void after_fork_in_child(const ForkSnapshot& snapshot) = 0;

 protected:
  ~ForkFollower() = default;
};

// Registers the core's fork handlers once for the life of the process, and
// makes `follower` the one they drive (null: none, e.g. once the profiler is
// destroyed). Logs a failure to register at WARNING.
void register_fork_handlers(ForkFollower* follower);
void set_fork_follower(ForkFollower* follower);

// Registers fork handlers that stay registered for the life of the process
// (the C library takes a module's handlers away while it finalises the
// module at exit, also under the feet of a thread that is forking). The
// module is kept loaded so the handlers' code stays mapped. Any handler may
// be null. Returns 0 or an error number.
int register_process_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace qvprofiler
