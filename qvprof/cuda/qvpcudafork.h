// The GPU collector at a fork. A collector that existed when the process
// forked is dead in the child: CUDA cannot be used in a child forked after
// its initialisation. Nothing is held across the fork. Two steps, so that an
// inert child (qvprof/qvpcontrol.h) never touches the collector:
//  - gpu_atfork_child runs in every child, inert or not, before the core's
//    handler and those of libraries loaded later: it unpublishes the
//    process-wide pointers CUPTI's callbacks read (the CUPTI table and the
//    record helper of the driver API callback, the activity pool and its
//    queues). A callback that runs in the child from then on (a CUDA call
//    of the child, a fork handler of another library) returns at once:
//    it hands out no buffer, records nothing, makes no CUPTI call and takes
//    no lock a thread of the parent may have held. It touches no collector.
//  - forget_in_child, once, through after_fork_in_child, which the core
//    calls only in a child that is not inert (QVProf::rebuild_in_child):
//    makes anew what the parent's threads may have been using (the
//    collector's locks and condition variable, its activity queues, the name
//    tables' locks) and forgets the parent's threads and CUPTI session
//    without joining, disabling or freeing anything (defined in
//    qvpcudafork.cc with the collector's other fork members). From then on
//    the child's start, stop, suspend and resume do nothing (a start or
//    resume logs once that GPU activity is not recorded there) and make no
//    CUPTI call.
// An inert child's collector stays as the fork copied it: no control call
// reaches it, and the exit-time stop leaves it alone.
//
// Threads: gpu_atfork_child and forget_in_child run in a forked child,
// whose only thread is the forking one, before fork returns there (or, for
// a collector driven without the core, when its owner calls
// after_fork_in_child). They take no lock (the copied ones may be held by
// threads that do not exist there) and no C library lock that fork may
// leave held (see qvpfork.h); gpu_atfork_child only stores to atomics;
// memory allocation, which is fork-safe, is used by the queues' rebuild.
#pragma once

namespace qvprofiler {

// The child handler, registered for the life of the process when the
// library is loaded (see above).
void gpu_atfork_child();

}  // namespace qvprofiler
