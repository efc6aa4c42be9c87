#include "qvprof/cpu/qvpperfhandler.h"

#include <sys/sysinfo.h>

#include <atomic>
#include <exception>
#include <string>

#include "qvprof/cpu/perf_capture_loop.h"
#include "qvprof/cpu/perf_cgroup.h"
#include "qvprof/cpu/perf_event_group.h"
#include "qvprof/cpu/perf_helpers.h"
#include "qvprof/cpu/perf_inherit_coverage.h"
#include "qvprof/cpu/perf_ring_pages.h"
#include "qvprof/cpu/perf_target.h"
#include "qvprof/cpu/processpages.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownfds.h"

namespace qvprofiler {

bool QVPPerfHandler::perf_init_done = false;

// ---------------------------------------------------------------------------
// Configuration.

QVPPerfHandler::QVPPerfHandler(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                               PerfSys* sys)
    : m_to_fill(to_fill), m_to_write(to_write), m_sys(sys) {}

QVPPerfHandler::QVPPerfHandler(std::shared_ptr<QVPBufferRecordHelper> helper, PerfSys* sys)
    : m_helper(std::move(helper)), m_sys(sys) {}

Status QVPPerfHandler::configure(const ConfigMap& conf) {
  if (capturing()) {
    return Status(error::FAILED_PRECONDITION, "Cannot configure perf while capturing!");
  }
  m_configured = false;
  m_configs.clear();
  // A new configuration replaces the old one, its cgroup target included.
  close_cgroup_fd();

  // A process id or CPU number beyond what the kernel takes (an int) has no
  // sensible stand-in: a wrapped or limited one would sample another target.
  Status target = key_value_in_range<int32_t>(conf, "PID", 0, &m_pid);
  if (target.ok()) target = key_value_in_range<int32_t>(conf, "CPU", -1, &m_cpu);
  if (!target.ok()) {
    LOG(ERROR) << "Invalid perf configuration: " << target.message();
    return target;
  }
  m_inherit_events = key_value_as<bool>(conf, "InheritEvents", false);
  m_single_thread = key_value_as<bool>(conf, "SingleWorker", true);
  m_shared_buckets = key_value_as<bool>(conf, "SharedBuckets", true);
  const uint32_t l2pages = key_value_as<uint32_t>(conf, "Log2NumPages", 10);
  m_event_type = key_value_as<uint32_t>(conf, "PerfEventType", 0);
  m_cgroup_dir = key_value_as<std::string>(conf, "CgroupDir", "");
  m_sample_type = key_value_as<uint64_t>(conf, "PerfSampleType", 2791);
  const std::string event_configs = key_value_as<std::string>(conf, "EventConfigs", "");

  // Call chains always, branch stacks never.
  m_sample_type = (m_sample_type & ~uint64_t{PERF_SAMPLE_BRANCH_STACK}) | PERF_SAMPLE_CALLCHAIN;
  if (!sample_type_readable(m_sample_type)) {
    const std::string names = sample_type_bits_text(m_sample_type & ~kReadableSampleBits);
    LOG(ERROR) << "Perf sample type " << m_sample_type << " asks for fields the reader cannot "
               << "carry: " << names;
    return Status(error::INVALID_ARGUMENT,
                  "Perf sample type asks for fields the reader cannot carry: " + names);
  }

  m_builtin_events = event_configs.empty();
  if (m_builtin_events) {
    // Raw hardware events, not checked here: a machine without them (most
    // virtual machines) refuses them when the capture starts, where the
    // refusal says so.
    const std::string st = std::to_string(m_sample_type);
    m_configs.emplace_back("4,8401,100007," + st + ",3,0,0");
    m_configs.emplace_back("4,25166530,2000003," + st + ",0,0,0");
    m_configs.emplace_back("4,454,100007," + st + ",3,20,0");
    m_configs.emplace_back("4,448,2000003," + st + ",3,0,0");
  } else {
    Status s = read_event_configs(event_configs, m_sample_type, m_sys, &m_configs);
    if (!s.ok()) return s;
  }

  m_num_perf_pages_per_handle = ring_pages_per_handle(l2pages, m_sys);

  m_num_host_cores = static_cast<uint32_t>(get_nprocs_conf());
  m_num_active_cores = static_cast<uint32_t>(get_nprocs());

  if (!m_cgroup_dir.empty()) {
    int fd = -1;
    Status s = open_cgroup_dir(m_cgroup_dir, m_sys, &fd);
    if (!s.ok()) return s;
    m_cgroup_fd = fd;
  }

  VLOG(1) << "Host has total " << m_num_host_cores << " and " << m_num_active_cores
          << " active cores";
  LOG(INFO) << "Perf capture configuration= \n"
            << "\tPID              = " << m_pid << "\n"
            << "\tCPU              = " << m_cpu << "\n"
            << "\tEvent Type       = " << event_types_text(m_configs) << "\n"
            << "\tSample Type      = " << decode_sample_type(m_sample_type) << "\n"
            << "\tPages per handle = " << m_num_perf_pages_per_handle << "\n"
            << "\tShared buckets   = " << (m_shared_buckets ? 1 : 0) << "\n"
            << "\tSingle worker    = " << (m_single_thread ? 1 : 0) << "\n";
  m_configured = true;
  return Status::OK();
}

Status QVPPerfHandler::init_perf() {
  if (perf_init_done) return Status::OK();
  Status s = probe_perf_access(m_sys, m_sample_type);
  if (s.ok()) perf_init_done = true;
  return s;
}

Status QVPPerfHandler::open_perf_fd(int pid, int cpu, std::vector<PerfConfFD>& fd) {
  return open_event_group(m_sys, m_configs, m_builtin_events, m_inherit_events, m_cgroup_fd,
                          m_cgroup_dir, m_sample_type, pid, cpu, fd);
}

void QVPPerfHandler::close_cgroup_fd() {
  if (m_cgroup_fd == -1) return;
  close_own_fd(static_cast<int>(m_cgroup_fd));
  m_cgroup_fd = -1;
}

// ---------------------------------------------------------------------------
// Capture lifecycle.

std::vector<uint32_t> QVPPerfHandler::cpu_list() const {
  std::vector<uint32_t> cpus;
  if (m_cpu != -1) {
    cpus.push_back(static_cast<uint32_t>(m_cpu));
  } else {
    for (uint32_t c = 0; c < m_num_host_cores; ++c) cpus.push_back(c);
  }
  return cpus;
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> QVPPerfHandler::own_helpers() const {
  return m_own_helpers.own_helpers();
}

uint32_t QVPPerfHandler::own_helper_count() const {
  if (m_helper) return 0;
  if (m_single_thread || m_shared_buckets) return 1;
  return m_cpu != -1 ? 1 : m_num_host_cores;
}

Status QVPPerfHandler::start() {
  if (!m_configured) {
    return Status(error::FAILED_PRECONDITION,
                  "Perf capture is not configured (its configuration failed or never ran)!");
  }
  if (!perf_init_done) LOG_IF_FAILED(ERROR, init_perf(), "init_perf() call failed!");
  if (!m_workers.empty()) {
    return Status(error::FAILED_PRECONDITION, "There seems to be active workers!");
  }
  // A CPU this machine does not have would be refused by the kernel with a
  // bare "Invalid argument".
  Status cpu_ok = check_cpu_setting(m_cpu, m_num_host_cores);
  if (!cpu_ok.ok()) {
    LOG(ERROR) << "Cannot start perf capture: " << cpu_ok.message();
    return cpu_ok;
  }
  m_forgotten_capture = false;
  // Helpers left from a capture forgotten after a fork go now.
  m_own_helpers.set_own_helpers({});

  // Events inherited from one thread follow only some threads: which ones
  // decides at each fork whether the child is sampled by them. (Events for
  // every process or a cgroup follow CPUs, not threads.) The tracker starts
  // first: a thread made after the capture's events but before the tracker
  // would be followed by the events and unknown to the tracker, and a child
  // it forked sampled twice.
  if (m_inherit_events && m_cgroup_fd == -1 && m_pid != -1) {
    m_coverage = InheritCoverage::Start(m_sys, m_pid, m_num_host_cores);
  }

  const std::vector<uint32_t> cpus = cpu_list();
  std::vector<PerfConfFD> group_leaders;
  size_t perf_event_count = 0;
  for (uint32_t cpu : cpus) {
    std::vector<PerfConfFD> perf_fds;
    Status s = open_perf_fd(m_pid, static_cast<int>(cpu), perf_fds);
    if (!s.ok()) {
      close_perf_fds(m_sys, &m_perf_fds);
      m_coverage.reset();
      return s;
    }
    perf_event_count = perf_fds.size();
    group_leaders.insert(group_leaders.end(), perf_fds.begin(), perf_fds.end());
    m_perf_fds.insert(m_perf_fds.end(), perf_fds.begin(), perf_fds.end());
  }

  if (!m_single_thread && !m_shared_buckets && m_helper) {
    LOG(ERROR) << "Handler constructed with a bucket helper! needs to be constructed with queue "
                  "pointers instead!";
    close_perf_fds(m_sys, &m_perf_fds);
    m_coverage.reset();
    return Status(error::INVALID_ARGUMENT,
                  "Configuration mismatch! Needs to be constructed with queues instead of helper!");
  }

  const size_t num_pages = m_num_perf_pages_per_handle;
  PerfSys* sys = m_sys;
  InheritCoverage* coverage = m_coverage.get();
  PerfWorker::Processor run_body = [num_pages, sys, coverage](std::vector<PerfConfFD>& fds,
                                                              QVPBufferRecordHelper* rh,
                                                              std::atomic<bool>* active,
                                                              WorkerShared* shared) {
    run_capture(num_pages, sys, fds, rh, active, shared, coverage);
  };

  std::vector<std::shared_ptr<QVPBufferRecordHelper>> made;
  try {
    auto new_helper = [&]() {
      made.push_back(std::make_shared<QVPBufferRecordHelper>(m_to_fill, m_to_write));
      return made.back();
    };
    auto add_worker = [&](std::vector<PerfConfFD> fds, std::shared_ptr<QVPBufferRecordHelper> h) {
      m_workers.emplace_back(run_body, std::move(fds), std::move(h),
                             std::make_shared<std::atomic<bool>>(true), m_sys);
    };
    if (m_single_thread) {
      add_worker(group_leaders, m_helper ? m_helper : new_helper());
    } else if (perf_event_count != 0) {
      std::shared_ptr<QVPBufferRecordHelper> shared;
      if (m_shared_buckets) shared = m_helper ? m_helper : new_helper();
      m_workers.reserve(cpus.size());
      for (size_t g = 0; g < cpus.size(); ++g) {
        std::vector<PerfConfFD> fds(group_leaders.begin() + g * perf_event_count,
                                    group_leaders.begin() + (g + 1) * perf_event_count);
        add_worker(std::move(fds), m_shared_buckets ? shared : new_helper());
      }
    }
  } catch (const std::exception& e) {
    m_workers.clear();
    m_coverage.reset();
    close_perf_fds(m_sys, &m_perf_fds);
    LOG(ERROR) << "Cannot create the perf workers: " << e.what();
    return Status(error::FAILURE, std::string("Cannot create the perf workers: ") + e.what());
  }
  // Listed before any thread appends through them.
  m_own_helpers.set_own_helpers(std::move(made));

  Status first;
  size_t started = 0;
  for (PerfWorker& w : m_workers) {
    first = w.run();
    if (!first.ok()) break;
    ++started;
  }
  for (size_t i = 0; i < started; ++i) {
    Status s = m_workers[i].wait_ready();
    if (first.ok() && !s.ok()) first = s;
  }
  if (!first.ok()) {
    for (size_t i = 0; i < started; ++i) m_workers[i].signal_stop();
    for (size_t i = 0; i < started; ++i) m_workers[i].stop();
    m_workers.clear();
    m_coverage.reset();
    m_own_helpers.set_own_helpers({});
    close_perf_fds(m_sys, &m_perf_fds);
    return first;
  }
  return Status::OK();
}

Status QVPPerfHandler::stop() {
  if (m_workers.empty()) return Status(error::FAILED_PRECONDITION, "No active workers!");
  // Every worker is told first, so they all drain at once; then each is
  // joined.
  for (PerfWorker& w : m_workers) w.signal_stop();
  Status failure;
  for (PerfWorker& w : m_workers) {
    w.stop();
    Status f = w.failure();
    if (failure.ok() && !f.ok()) failure = f;
  }
  Status flushed = flush();
  m_workers.clear();
  m_coverage.reset();
  m_own_helpers.set_own_helpers({});
  close_perf_fds(m_sys, &m_perf_fds);
  if (!failure.ok()) return failure;
  return flushed;
}

Status QVPPerfHandler::flush() {
  if (m_workers.empty()) return Status(error::FAILED_PRECONDITION, "There is nothing to flush!");
  if (m_shared_buckets) return m_workers.front().flush();
  for (PerfWorker& w : m_workers) {
    Status s = w.flush();
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status QVPPerfHandler::read_held_records(std::chrono::steady_clock::time_point deadline) {
  // All are asked before any is waited for: the workers read at once.
  for (PerfWorker& w : m_workers) w.request_read();
  size_t late = 0;
  size_t first_late = 0;
  for (size_t i = 0; i < m_workers.size(); ++i) {
    if (m_workers[i].wait_read(m_workers[i].last_read_request(), deadline)) continue;
    if (late++ == 0) first_late = i;
  }
  if (late == 0) return Status::OK();
  std::string why = "Perf worker " + std::to_string(first_late + 1) + " of " +
                    std::to_string(m_workers.size()) +
                    " did not read its rings before the deadline";
  if (late > 1) why += " (nor did " + std::to_string(late - 1) + " more)";
  return Status(error::FAILURE, why);
}

QVPPerfHandler::~QVPPerfHandler() {
  if (!m_workers.empty()) {
    Status s = stop();
    if (!s.ok() && s.code() != error::END_OF_DATA) {
      LOG(ERROR) << "Stopping the perf capture at exit failed: " << s;
    }
  }
  m_own_helpers.set_own_helpers({});
  close_cgroup_fd();
}

void QVPPerfHandler::after_fork_in_child() {
  for (PerfWorker& w : m_workers) w.forget_in_child();
  m_forgotten_capture = !m_workers.empty();
  // Set once, never cleared: the inherited events stay with this process,
  // and with the processes it forks in turn.
  if (m_forgotten_capture && m_inherit_events && child_sampled_by_parent(m_coverage.get())) {
    m_sampled_by_inherited_events = true;
  }
  m_coverage.reset();
  m_workers.clear();
  // The child's copies of the descriptors; closing them leaves the parent's
  // events alone (an ioctl here would reach the parent's events).
  for (const PerfConfFD& d : m_perf_fds) m_sys->Close(static_cast<int>(d.fd));
  m_perf_fds.clear();
  m_own_helpers.after_fork_in_child();
}

}  // namespace qvprofiler
