// The last-thread watch: a process whose first application thread ends
// while the profiler's threads run would stay alive for those threads
// alone. The watch notices when the last application thread ends, completes
// the trace and ends the profiler's threads, so that the process exits as
// it would without the profiler.
//
// Locks: the watch takes the control lock (qvpfork.h) only to complete the
// trace, never while reading the process's threads.
#pragma once

#include "qvprof/qvprof.h"

namespace qvprofiler {

// Watches the calling thread: when it ends (its function returns or it
// calls pthread_exit), QVProf::forking_thread_ended runs on it. A null
// profiler stops watching it.
void watch_forking_thread(QVProf* profiler);

}  // namespace qvprofiler
