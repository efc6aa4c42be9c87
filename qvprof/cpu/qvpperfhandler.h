// The perf-event engine of CPU sampling, and the life cycle of a capture:
// reads the "PERF" configuration section, opens one event group per CPU,
// starts the worker threads that read the events' ring buffers into trace
// records, stops them, and forgets them in a forked child.
//
// Its parts: the event settings (perf_event_configs.h), the ring size
// (perf_ring_pages.h), the process, CPU and cgroup targets (perf_target.h,
// perf_cgroup.h), opening the events (perf_event_group.h), the workers
// (perf_worker.h) and what their threads do (perf_capture_loop.h), the
// record helpers it makes (perf_own_helpers.h), and the threads that
// inherited events follow (perf_inherit_coverage.h).
//
// Ownership: the handler owns the capture's event descriptors, the cgroup
// directory's descriptor, the workers, the inherit tracker, and the record
// helpers it makes itself (when built on the two queues). A helper it was
// built on is shared.
//
// Threads: configure, start, stop, flush and the destructor run on the
// thread that drives the collector, one at a time (the profiler's control
// operations, qvpcontrol.h). own_helpers may be called from any thread, the
// forking thread among them. read_held_records may be called from any
// thread, several at once, while a capture runs, but never at the same time
// as one of the control operations. after_fork_in_child runs in a forked
// child, on its only thread. The worker threads never call the handler.
//
// Locks: the handler holds no lock of its own. The helper list takes its
// leaf lock (perf_own_helpers.h); start waits for each worker's set-up on
// that worker's leaf lock (perf_worker.h) and holds nothing else meanwhile;
// the inherit tracker takes the registry's lock (perf_inherit_coverage.h).
// read_held_records takes no lock.
//
// Forks: in a forked child the parent's capture is forgotten, never
// stopped: the child's copies of the descriptors are closed (an ioctl would
// reach the parent's events, and the rings are not the child's to unmap),
// the parent's threads are let go without a join, and the helper list's lock
// is made anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/perf_own_helpers.h"
#include "qvprof/cpu/perf_worker.h"
#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

class InheritCoverage;

class QVPPerfHandler {
 public:
  // The worker threads' names as the handler has always used them.
  using PerfWorker = ::qvprofiler::PerfWorker;
  using WorkerShared = PerfWorker::WorkerShared;

  QVPPerfHandler(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                 PerfSys* sys = PerfSys::Default());
  explicit QVPPerfHandler(std::shared_ptr<QVPBufferRecordHelper> helper,
                          PerfSys* sys = PerfSys::Default());
  // Stops a running capture (joining its workers); in a forked child the
  // parent's workers were already forgotten. Closes the cgroup directory.
  ~QVPPerfHandler();
  QVPPerfHandler(const QVPPerfHandler&) = delete;
  QVPPerfHandler& operator=(const QVPPerfHandler&) = delete;

  Status configure(const ConfigMap& conf);
  // Opens the groups, starts the workers and returns once every worker has
  // set up (or, after the first failure, once everything is undone).
  Status start();
  Status stop();
  Status flush();
  // Has every worker read what its rings hold into its record helper: asks
  // them all at once, then waits for each until `deadline` (for its latest
  // request, which is this call's or a later one of another caller). OK at
  // once without a capture and for a worker whose thread has ended (its
  // final drain read the rings). FAILURE naming the first worker that did
  // not answer in time; the others were waited for all the same. Allocates
  // nothing unless it fails.
  Status read_held_records(std::chrono::steady_clock::time_point deadline);

  // Once per process: whether perf events can be opened at all
  // (probe_perf_access); start calls it and only logs a failure.
  Status init_perf();
  // Opens the configured events on one CPU as one group for "PID" pid or
  // the cgroup target (open_event_group), appended to fd.
  Status open_perf_fd(int pid, int cpu, std::vector<PerfConfFD>& fd);

  // Record helpers this handler made and that still exist.
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> own_helpers() const;
  // Most helpers of its own the configured mode makes.
  uint32_t own_helper_count() const;
  // In a forked child: closes the descriptor copies, forgets the mappings
  // and threads of the parent's capture. No ioctl, no munmap, no join.
  void after_fork_in_child();
  // Whether the parent was capturing when this child was forked.
  bool capture_forgotten() const { return m_forgotten_capture; }
  void clear_capture_forgotten() { m_forgotten_capture = false; }
  // Whether the inherited events of a capture running in this process's
  // parent (or in an ancestor before it) follow this process: it was forked
  // by a thread they follow (see perf_inherit_coverage.h). They sample it
  // into that capture's trace for as long as the process lives.
  bool sampled_by_inherited_events() const { return m_sampled_by_inherited_events; }

  bool capturing() const { return !m_workers.empty(); }
  bool configured() const { return m_configured; }

  // Read-only views for tests and log lines.
  const std::vector<CaptureConfig>& configs() const { return m_configs; }
  uint32_t pages_per_handle() const { return m_num_perf_pages_per_handle; }
  uint64_t sample_type() const { return m_sample_type; }
  int32_t pid() const { return m_pid; }
  int32_t cpu() const { return m_cpu; }
  int64_t cgroup_fd() const { return m_cgroup_fd; }
  bool inherit_events() const { return m_inherit_events; }
  bool single_worker() const { return m_single_thread; }
  bool shared_buckets() const { return m_shared_buckets; }
  size_t worker_count() const { return m_workers.size(); }
  const std::vector<PerfConfFD>& perf_fds() const { return m_perf_fds; }

  // Set once init_perf succeeded in this process (by any handler); read and
  // set by the thread that starts a capture.
  static bool perf_init_done;

 private:
  // Closes the cgroup directory's descriptor, if one is open.
  void close_cgroup_fd();
  std::vector<uint32_t> cpu_list() const;

  std::string m_cgroup_dir;
  std::vector<PerfWorker> m_workers;
  std::vector<PerfConfFD> m_perf_fds;
  std::vector<CaptureConfig> m_configs;
  QVPQueue<QVPBuffer>* m_to_fill = nullptr;
  QVPQueue<QVPBuffer>* m_to_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> m_helper;
  int32_t m_pid = 0;
  int32_t m_cpu = -1;
  uint32_t m_num_perf_pages_per_handle = 1024;
  uint32_t m_num_host_cores = 1;
  uint32_t m_num_active_cores = 1;
  uint32_t m_event_type = 0;  // "PerfEventType": read, selects nothing
  uint64_t m_sample_type = 1;
  int64_t m_cgroup_fd = -1;
  bool m_inherit_events = false;
  bool m_builtin_events = false;  // "EventConfigs" left empty: the built-in raw events
  bool m_single_thread = true;
  bool m_shared_buckets = true;

  PerfSys* m_sys;
  bool m_configured = false;
  bool m_forgotten_capture = false;
  bool m_sampled_by_inherited_events = false;
  // While a capture with inherited events for a thread runs: which threads
  // they follow.
  std::unique_ptr<InheritCoverage> m_coverage;
  // Helpers made by start(), listed for the fork handler from any thread.
  PerfOwnHelpers m_own_helpers;
};

}  // namespace qvprofiler
