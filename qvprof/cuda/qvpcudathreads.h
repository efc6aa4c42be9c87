// The GPU collector's two threads and how they are started.
//
// The buffer rotator (QVPCudaCollector::rotate) converts completed
// activity buffers (to_parse) into records and returns them, emptied, to
// the free queue (to_send); it runs while rotator_switch is on, from a
// start or resume to the next suspend or stop, and on its way out converts
// the buffers queued when the switch went off. The time limiter
// (QVPCudaCollector::limiter_body) ends the capture once the capture time
// limit has passed since the first start: it sleeps on m_cv until the
// deadline (a second at a time, so that a wall clock set forward is
// noticed), then stops the capture as a stop would, unless its switch was
// set meanwhile. Both are the collector's members, defined in
// qvpcudathreads.cc with the members that start and end them (those run on
// the controlling thread with m_lock held).
//
// Locks (see qvpcudacollector.h for the order): the rotator holds none of
// the collector's locks; converting takes a record helper's buff_mutex, the
// name tables' locks and a queue's queue_lock, one at a time. The limiter
// waits under m_time_limiter_mutex and only ever try-locks m_lock while
// holding it (re-checking its switch after each failed try), since the
// holder of m_lock may be about to set the switch and join it; nobody joins
// the limiter while holding m_lock. Neither thread is joined in a forked
// child (they do not exist there).
//
// Both threads are marked as the profiler's own and named "qvp-cuda". A
// thread that cannot be created makes the start or resume fail with
// INSUFFICIENT_RESOURCES (thread_failure); a start that fails so switches
// CUPTI off again. Tests make creations fail with
// QVPCudaCollector::fail_thread_start_for_testing.
#pragma once

#include <exception>

#include "qvprof/status.h"

namespace qvprofiler {

// The status of a start or resume whose thread (what) could not be started.
Status thread_failure(const char* what, const std::exception& e);

}  // namespace qvprofiler
