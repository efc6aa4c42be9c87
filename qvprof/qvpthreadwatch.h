// The last-thread watch: a process whose first thread ended (with
// pthread_exit, or a forked child whose forking thread ended) lives on
// until its last thread ends, and the profiler's own threads (writer,
// collectors) would keep it alive for ever. The watch notices when the last
// application thread ends, completes the trace and ends the profiler's
// threads, so that the process exits (status 0, exit handlers run) as it
// would without the profiler.
//
// How the application's threads are counted: the kernel's thread count of
// the process ("Threads:" in /proc/self/status, one consistent read), less
// the profiler's own threads (counted by the threads themselves,
// qvprof/utils/ownthreads.h), less the process's first thread when it has ended but
// stays counted as a zombie. A thread that starts another before it ends is
// never missed: the new one is counted before the old one is gone. The own
// count never exceeds the own threads the kernel counts (a thread counts
// itself only while it runs), so the application count is never too low.
//
// Locks: the watch enters a transition of the controller's gate
// (qvpcontrol.h) only to complete the trace, never while counting threads.
#pragma once

#include <atomic>

#include "qvprof/qvprof.h"
#include "qvprof/utils/ownthreads.h"

namespace qvprofiler {

// Watches the calling thread: when it ends (its function returns or it
// calls pthread_exit), QVProf::watched_thread_ended runs on it. A null
// profiler stops watching it. Cheap: one thread-specific value.
void watch_thread_end(QVProf* profiler);

// Starts the watch now when the process's first thread has ended already
// (called when profiling starts: the threads that would keep the process
// alive start then).
void watch_if_first_thread_ended();

// In a forked child: the parent's threads, own ones and the watch, do not
// exist here; the calling thread (the child's only one) is the first.
void reset_thread_watch_in_child();

// Counting, for the tests and the benchmark: the number of application
// threads running besides the caller (the caller counted as an application
// thread when `caller_is_application` is true), or -1 when it cannot be
// read. Never less than the true number.
int application_threads_besides_caller(bool caller_is_application);

}  // namespace qvprofiler
