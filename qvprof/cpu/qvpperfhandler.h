// The perf-event engine of CPU sampling: reads the "PERF" configuration
// section, opens one event group per CPU, and runs the worker threads that
// read the events' ring buffers into trace records.
#pragma once

#include <linux/perf_event.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

class InheritCoverage;

// One event setting: seven decimal numbers separated by single characters
// (type, config, period, sample type, precise_ip, config1, config2).
struct CaptureConfig {
  uint32_t type_ = PERF_TYPE_RAW;
  uint64_t config_ = 0;
  uint64_t period_ = 100007;
  uint64_t sample_type_ = 2791;
  uint64_t precise_ip_ = 3;
  uint64_t config1_ = 0;
  uint64_t config2_ = 0;

  CaptureConfig() = default;
  // The defaults, then the fields read from the text. The first field that
  // cannot be read ends parsing: at the end of the text it keeps its
  // default, without digits it becomes 0, past its width its largest value.
  explicit CaptureConfig(const std::string& conf_str);
  // "type,config,period,sample_type,precise_ip,config1,config2" in decimal.
  std::string to_string() const;
  operator std::string() const { return to_string(); }
};

// Fills the whole attribute (sizeof(perf_event_attr) bytes, zeroed first)
// for setting c. The size field announces the 112-byte layout.
void set_event_attr(const CaptureConfig& c, perf_event_attr* ec);
// Whether the kernel accepts setting c (opened once for every process on
// CPU 0, then closed). When it does not and why is given, the kernel's
// reason is stored there.
bool test_config(const CaptureConfig& c, PerfSys* sys = PerfSys::Default(),
                 std::string* why = nullptr);

// The size announced in every attribute.
constexpr uint32_t kPerfAttrSize = 112;

class QVPPerfHandler {
 public:
  // What a worker thread reports once its set-up is done or has failed.
  struct WorkerShared;

  class PerfWorker {
   public:
    using Processor = std::function<void(std::vector<PerfConfFD>&, QVPBufferRecordHelper*,
                                         std::atomic<bool>*, WorkerShared*)>;
    PerfWorker(Processor processor, std::vector<PerfConfFD> fds,
               std::shared_ptr<QVPBufferRecordHelper> rh, std::shared_ptr<std::atomic<bool>> sw,
               PerfSys* sys);
    ~PerfWorker();
    PerfWorker(PerfWorker&&) = default;
    PerfWorker& operator=(PerfWorker&&) = default;
    PerfWorker(const PerfWorker&) = delete;
    PerfWorker& operator=(const PerfWorker&) = delete;

    // Starts the thread. FAILURE when it cannot be created.
    Status run();
    // The result of the thread's set-up; waits for it.
    Status wait_ready();
    // Asks the thread to end (it disables its events and drains its rings).
    void signal_stop();
    // signal_stop, then joins the thread.
    Status stop();
    Status flush();
    // The failure that ended the thread early (OK when none), after stop.
    Status failure() const;
    // In a forked child: forgets the thread (which does not exist here)
    // without joining, and closes the descriptor copies the worker owns.
    void forget_in_child();
    QVPBufferRecordHelper* helper() const { return m_rh.get(); }

   private:
    std::unique_ptr<std::thread> m_thread;
    Processor m_processor;
    std::vector<PerfConfFD> m_fds;
    std::shared_ptr<QVPBufferRecordHelper> m_rh;
    std::shared_ptr<std::atomic<bool>> m_switch;
    std::shared_ptr<WorkerShared> m_shared;
    PerfSys* m_sys;
  };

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

  Status init_perf();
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

  static bool perf_init_done;

 private:
  // Largest data-page count (a power of two, at most `pages`) whose ring
  // the kernel maps; `pages` when no probe event can be opened.
  uint32_t mappable_pages(uint32_t pages);
  void close_fds(std::vector<PerfConfFD>* fds);
  // Closes the cgroup directory's descriptor, if one is open.
  void close_cgroup_fd();
  void set_own_helpers(std::vector<std::shared_ptr<QVPBufferRecordHelper>> helpers);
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
  uint32_t m_event_type = 0;
  uint64_t m_sample_type = 1;
  int64_t m_cgroup_fd = -1;
  bool m_inherit_events = false;
  bool m_single_thread = true;
  bool m_shared_buckets = true;

  PerfSys* m_sys;
  bool m_configured = false;
  bool m_forgotten_capture = false;
  bool m_sampled_by_inherited_events = false;
  // While a capture with inherited events for a thread runs: which threads
  // they follow.
  std::unique_ptr<InheritCoverage> m_coverage;
  // Helpers made by start(); replaced under the lock so the fork handler
  // can list them from any thread.
  mutable std::mutex m_helpers_lock;
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> m_own_helpers;
  // Set in a forked child: the helpers above hold the parent's records
  // until they are reset.
  bool m_helpers_from_parent = false;
};

}  // namespace qvprofiler
