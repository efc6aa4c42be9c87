// The GPU collector at a fork. A collector that existed when the process
// forked is dead in the child: CUDA cannot be used in a child forked after
// its initialisation. Nothing is held across the fork; the child makes anew
// what the parent's threads may have been using (the collector's locks and
// condition variable, its activity queues, the name tables' locks) and
// forgets the parent's threads and CUPTI session without joining,
// disabling or freeing anything (QVPCudaCollector::forget_in_child, defined
// in qvpcudafork.cc with the collector's other fork members). From then on
// the child's start, stop, suspend and resume do nothing (a start or resume
// logs once that GPU activity is not recorded there) and make no CUPTI call.
//
// Threads: gpu_atfork_child and forget_in_child run in a forked child,
// whose only thread is the forking one, before fork returns there. They
// take no lock (the copied ones may be held by threads that do not exist
// there) and no C library lock that fork may leave held (see qvpfork.h);
// memory allocation, which is fork-safe, is used by the queues' rebuild.
#pragma once

#include <atomic>

namespace qvprofiler {

class QVPCudaCollector;

// The process's collector (there is one at most): set when it is built,
// cleared by its destructor. The child handler forgets it.
extern std::atomic<QVPCudaCollector*> g_live_collector;

// The child handler, registered for the life of the process when the
// library is loaded. The core's child handler also has the collector
// forget its parent's state (after_fork_in_child); whichever runs first,
// the child's collector is dead afterwards.
void gpu_atfork_child();

}  // namespace qvprofiler
