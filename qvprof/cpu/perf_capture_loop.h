// What one perf worker thread does (the processor of a PerfWorker): sets up
// its events' rings, waits for them to fill and reads them into trace
// records until its switch is cleared, then disables the events and drains
// the rings once more. Between the kernel's wake-ups (at half a ring) it
// reads every ring when asked to (PerfWorker::request_read).
//
// Ownership: the thread owns what it sets up (the epoll descriptor, the ring
// mappings, the copy buffer) and releases it on every way out. It never
// closes a perf descriptor (those are the handler's) and never destroys the
// shared state (its caller holds a share of it).
//
// Threads: runs on the worker thread only, named "qvp-perf" and counted as
// one of the profiler's own threads for its whole run.
//
// Allocation: everything the polling loop needs is allocated during the
// set-up, before the thread reports itself ready; the loop itself allocates
// nothing on its ordinary path (once the worker is ready its caller may
// fork at once).
//
// Locks: WorkerShared::mu, briefly, to report the set-up and the failure;
// the inherit tracker's registry lock through InheritCoverage::read_if_free,
// which never waits for it. Never both at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "qvprof/cpu/perf_worker.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprofiler {

class InheritCoverage;
class PerfSys;

// The worker thread's body. Nothing is thrown out of it.
//
// Maps each of perf_fds with num_pages_per_handle data pages, writes one
// CONFIGURATION record per event through rh, enables the events and
// reports the set-up through shared (a failed set-up is reported with its
// status, and the thread ends). Then reads every ring the kernel reports
// ready, and, when coverage is not null, the tracker's records now and then,
// until it finds *active false (a write to shared->wake_fd ends a wait at
// once). Read requests counted in shared are answered while *active is true
// by reading every ring; once the final drain is done, every request counts
// as answered (WorkerShared::kAllReadsAnswered). A failed wait ends the
// capture early: logged at ERROR and stored as shared's failure.
void run_capture(size_t num_pages_per_handle, PerfSys* sys, std::vector<PerfConfFD> perf_fds,
                 QVPBufferRecordHelper* rh, std::atomic<bool>* active,
                 PerfWorker::WorkerShared* shared, InheritCoverage* coverage);

}  // namespace qvprofiler
