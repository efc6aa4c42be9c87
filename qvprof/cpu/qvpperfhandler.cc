#include "qvprof/cpu/qvpperfhandler.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <sstream>

#include "qvprof/cpu/perf_cgroup.h"
#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/perf_helpers.h"
#include "qvprof/cpu/perf_inherit_coverage.h"
#include "qvprof/cpu/perf_target.h"
#include "qvprof/cpu/processpages.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/ownthreads.h"

namespace qvprofiler {

bool QVPPerfHandler::perf_init_done = false;

// ---------------------------------------------------------------------------
// Event settings.

void set_event_attr(const CaptureConfig& c, perf_event_attr* ec) {
  // The whole structure as this system's headers define it, not only the
  // 112 bytes announced in size.
  memset(ec, 0, sizeof(*ec));
  ec->type = c.type_;
  ec->size = kPerfAttrSize;
  ec->config = c.config_;
  ec->sample_period = c.period_;
  ec->sample_type = c.sample_type_;
  ec->read_format = PERF_FORMAT_ID;
  ec->config1 = c.config1_;
  ec->config2 = c.config2_;
  ec->disabled = 1;
  ec->inherit = 0;
  ec->exclude_kernel = 1;
  ec->exclude_hv = 1;
  ec->exclude_idle = 1;
  ec->mmap = 1;
  ec->task = 1;
  ec->precise_ip = c.precise_ip_ & 3;
  ec->sample_id_all = 1;
  ec->exclude_callchain_kernel = 1;
  ec->mmap2 = 0;
  ec->branch_sample_type = 0;
}

bool test_config(const CaptureConfig& c, PerfSys* sys, std::string* why) {
  perf_event_attr attr;
  set_event_attr(c, &attr);
  attr.exclude_callchain_kernel = 0;
  attr.read_format = 0;
  errno = 0;
  const int fd = sys->PerfEventOpen(&attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd >= 0) {
    sys->Close(fd);
    return true;
  }
  const int err = errno;
  if (why != nullptr) *why = err != 0 ? strerror(err) : "";
  VLOG(1) << "Failed to open perf handle! " << strerror(err) << "\n"
          << "Event config was type= " << decode_perf_event_type(c.type_)
          << ", config= " << decode_perf_config(c.type_, c.config_) << ", period= " << c.period_
          << ", precise= " << c.precise_ip_
          << ", sample_type_= " << decode_sample_type(c.sample_type_);
  return false;
}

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

  if (event_configs.empty()) {
    const std::string st = std::to_string(m_sample_type);
    m_configs.emplace_back("4,8401,100007," + st + ",3,0,0");
    m_configs.emplace_back("4,25166530,2000003," + st + ",0,0,0");
    m_configs.emplace_back("4,454,100007," + st + ",3,20,0");
    m_configs.emplace_back("4,448,2000003," + st + ",3,0,0");
  } else {
    Status s = read_event_configs(event_configs, m_sample_type, m_sys, &m_configs);
    if (!s.ok()) return s;
  }

  // Page count: a power of two from 128 up.
  const uint64_t page_size = PerfSys::PageSize();
  uint32_t pages;
  if (l2pages > 30) {
    std::ostringstream figures;
    if (l2pages < 64) {
      const uint64_t p = uint64_t{1} << l2pages;
      figures << p << " pages or ";
      if (p <= std::numeric_limits<uint64_t>::max() / page_size) {
        figures << p * page_size;
      } else {
        figures << "more than " << std::numeric_limits<uint64_t>::max();
      }
    } else {
      figures << "2^" << l2pages << " pages or more than " << std::numeric_limits<uint64_t>::max();
    }
    LOG(ERROR) << "Log2NumPages is " << l2pages << " which correspond to " << figures.str()
               << " bytes per handle! Reducing it to 20";
    pages = 1u << 20;
  } else {
    const uint64_t p = uint64_t{1} << l2pages;
    if (l2pages > 20) {
      LOG(WARNING) << "Log2NumPages is " << l2pages << " which correspond to " << p
                   << " pages or " << p * page_size << " bytes per handle!";
    }
    pages = static_cast<uint32_t>(p);
    if (l2pages <= 20) {
      if (p < 128) {
        LOG(ERROR) << "Number of pages per perf handle is " << p << "<128, setting it to 128";
        pages = 128;
      } else if (p < 512) {
        LOG(WARNING) << "Number of pages per perf handle is " << p
                     << "<512, could lead to dropped events";
      }
    }
  }
  const uint32_t mappable = mappable_pages(pages);
  if (mappable != pages) {
    LOG(WARNING) << "The kernel cannot map rings of " << pages << " pages per handle; using "
                 << mappable << " pages per handle instead";
  }
  m_num_perf_pages_per_handle = mappable;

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
            << "\tEvent Type       = " << decode_perf_event_type(m_event_type) << "\n"
            << "\tSample Type      = " << decode_sample_type(m_sample_type) << "\n"
            << "\tPages per handle = " << m_num_perf_pages_per_handle << "\n"
            << "\tShared buckets   = " << (m_shared_buckets ? 1 : 0) << "\n"
            << "\tSingle worker    = " << (m_single_thread ? 1 : 0) << "\n";
  m_configured = true;
  return Status::OK();
}

uint32_t QVPPerfHandler::mappable_pages(uint32_t pages) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = kPerfAttrSize;
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  const int fd = m_sys->PerfEventOpen(&attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    VLOG(1) << "Cannot open a probe event to check the ring size: " << strerror(errno);
    return pages;
  }
  const size_t page_size = PerfSys::PageSize();
  uint32_t p = pages;
  while (true) {
    const size_t len = (static_cast<size_t>(p) + 1) * page_size;
    void* m = m_sys->MapRing(fd, len);
    if (m != MAP_FAILED) {
      m_sys->Unmap(m, len);
      break;
    }
    const int err = errno;
    // Only a size the kernel cannot map is brought down; other failures
    // (permissions, limits) are the capture's to report.
    if ((err != ENOMEM && err != EINVAL) || p == 1) {
      p = pages;
      break;
    }
    p /= 2;
  }
  m_sys->Close(fd);
  return p;
}

// ---------------------------------------------------------------------------
// Event groups.

Status QVPPerfHandler::init_perf() {
  if (perf_init_done) return Status::OK();
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.exclude_kernel = 1;
  unsigned cpu = 0;
  if (m_sys->GetCpu(&cpu) != 0) {
    VLOG(1) << "getcpu call failed, trying cpu 0" << strerror(errno);
    cpu = 0;
  }
  const int fd = m_sys->PerfEventOpen(&attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::string msg = strerror(err);
    LOG(ERROR) << "Failed to open perf handle! " << msg << " size of perfstruct=" << kPerfAttrSize
               << " enum=" << kPerfAttrSize << " errno=" << err;
    LOG(ERROR) << "PID=" << -1 << ", CPU=" << cpu << ", type=" << decode_perf_event_type(attr.type)
               << ", config=" << decode_perf_config(attr.type, attr.config)
               << ", sample_type= " << decode_sample_type(m_sample_type)
               << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type);
    return Status(error::FAILURE, msg);
  }
  m_sys->Close(fd);
  LOG(INFO) << "Perf init succesful with FD=" << fd;
  perf_init_done = true;
  return Status::OK();
}

Status QVPPerfHandler::open_perf_fd(int pid, int cpu, std::vector<PerfConfFD>& fd) {
  perf_event_attr attr;
  int target = pid;
  unsigned long flags = PERF_FLAG_FD_CLOEXEC;
  if (m_cgroup_fd != -1) {
    target = static_cast<int>(m_cgroup_fd);
    flags |= PERF_FLAG_PID_CGROUP;
  }
  fd.reserve(fd.size() + m_configs.size());
  errno = 0;
  int group_leader = -1;
  for (const CaptureConfig& c : m_configs) {
    set_event_attr(c, &attr);
    attr.disabled = group_leader == -1 ? 1 : 0;
    attr.inherit = m_inherit_events ? 1 : 0;
    const int efd = m_sys->PerfEventOpen(&attr, target, cpu, group_leader, flags);
    if (efd < 0) {
      const int err = errno;
      // On a cgroup target the bare text of errno would not say what was
      // refused.
      const std::string msg = m_cgroup_fd != -1 ? cgroup_open_failure(m_cgroup_dir, err)
                                                 : target_open_failure(pid, cpu, err);
      LOG(ERROR) << "Failed to open perf handle! " << msg << " errno=" << err;
      errno = 0;
      close_fds(&fd);
      LOG(ERROR) << "PID=" << target << ", CPU=" << cpu
                 << ", type=" << decode_perf_event_type(attr.type)
                 << ", config=" << decode_perf_config(attr.type, attr.config)
                 << ", precise=" << attr.precise_ip
                 << ", sample_type=" << decode_sample_type(m_sample_type)
                 << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type)
                 << ", group leader= " << group_leader;
      return Status(error::FAILURE, msg);
    }
    VLOG(1) << "Opened perf_event at fd=" << efd << " with " << "PID=" << target << ", CPU=" << cpu
            << ", type=" << decode_perf_event_type(attr.type)
            << ", config=" << decode_perf_config(attr.type, attr.config)
            << ", precise=" << attr.precise_ip
            << ", sample_type= " << decode_sample_type(m_sample_type)
            << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type)
            << ", group leader= " << group_leader;
    PerfConfFD d;
    d.config = attr.config;
    d.sampling_rate = attr.sample_period;
    d.config1 = attr.config1;
    d.config2 = attr.config2;
    d.type = attr.type;
    d.precise = attr.precise_ip;
    d.fd = efd;
    d.sample_type = attr.sample_type;
    fd.push_back(d);
    if (group_leader == -1) group_leader = efd;
  }
  return Status::OK();
}

void QVPPerfHandler::close_cgroup_fd() {
  if (m_cgroup_fd == -1) return;
  close_own_fd(static_cast<int>(m_cgroup_fd));
  m_cgroup_fd = -1;
}

void QVPPerfHandler::close_fds(std::vector<PerfConfFD>* fds) {
  for (const PerfConfFD& d : *fds) m_sys->Close(static_cast<int>(d.fd));
  fds->clear();
}

// ---------------------------------------------------------------------------
// Workers.

struct QVPPerfHandler::WorkerShared {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // set-up finished (status in setup)
  Status setup;
  Status failure;  // what ended the thread after set-up, OK when nothing did
  // The thread's epoll descriptor, for a forked child to close its copy.
  std::atomic<int> ep_fd{-1};
  // Written by signal_stop to end the thread's wait at once.
  int wake_fd = -1;

  void report_setup(const Status& s) {
    {
      std::lock_guard<std::mutex> lock(mu);
      setup = s;
      ready = true;
    }
    cv.notify_all();
  }
  void set_failure(const Status& s) {
    std::lock_guard<std::mutex> lock(mu);
    failure = s;
  }
};

namespace {

constexpr uint64_t kWakeIndex = 0xFFFFFFFFu;

std::string errno_text() { return strerror(errno); }

// Everything one worker thread sets up, released on every way out of the
// thread: the events disabled (when they were enabled), the rings unmapped,
// the epoll descriptor closed, the buffers freed. It never closes a perf
// descriptor: those belong to the handler.
class PerfCleaner {
 public:
  PerfCleaner(PerfSys* sys, const std::vector<PerfConfFD>& fds, size_t map_size)
      : m_sys(sys), m_perf_fds(fds), m_map_size(map_size) {
    m_rings.resize(fds.size());
  }
  ~PerfCleaner() {
    if (m_enabled) disable();
    for (PerfRing& r : m_rings) {
      if (r.page != nullptr) m_sys->Unmap(r.page, m_map_size);
    }
    if (m_ep_fd >= 0) {
      // Unpublished first: a child forked later must not close the number
      // once it names another descriptor.
      if (m_ep_published != nullptr) m_ep_published->store(-1);
      close_own_fd(m_ep_fd);
    }
    m_sys->Free(m_copy);
  }
  PerfCleaner(const PerfCleaner&) = delete;
  PerfCleaner& operator=(const PerfCleaner&) = delete;

  void disable() {
    for (const PerfConfFD& d : m_perf_fds) {
      m_sys->Ioctl(static_cast<int>(d.fd), PERF_EVENT_IOC_DISABLE, 0);
    }
    m_enabled = false;
  }

  PerfSys* m_sys;
  std::vector<PerfConfFD> m_perf_fds;
  std::vector<PerfRing> m_rings;
  std::vector<bool> m_polled;  // still registered with epoll
  std::vector<epoll_event> m_events;  // filled by each epoll wait
  size_t m_map_size;
  int m_ep_fd = -1;
  std::atomic<int>* m_ep_published = nullptr;
  void* m_copy = nullptr;
  size_t m_copy_size = 0;
  bool m_enabled = false;
};

// Set-up of one worker: epoll, a CONFIGURATION record and registration per
// descriptor, the mappings, the copy buffer and the events array, then
// enabling. Everything the polling loop needs is allocated here: once the
// worker has reported itself ready the caller may fork at once, and a thread
// that allocates at a fork can leave the child's allocator locked.
Status set_up_capture(PerfCleaner& pc, QVPBufferRecordHelper* rh,
                      QVPPerfHandler::WorkerShared* shared, int wake_fd) {
  PerfSys* sys = pc.m_sys;
  errno = 0;
  pc.m_ep_fd = sys->EpollCreate();
  if (pc.m_ep_fd < 0) {
    const std::string why = errno_text();
    LOG(ERROR) << "Failed to create epoll file descriptor for handling perf file descriptor! "
                  "Error= "
               << why;
    pc.m_ep_fd = -1;
    return Status(error::FAILURE, "Failed to create epoll descriptor: " + why);
  }
  shared->ep_fd.store(pc.m_ep_fd);
  pc.m_ep_published = &shared->ep_fd;
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeIndex;
  if (wake_fd >= 0 && sys->EpollCtl(pc.m_ep_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    const std::string why = errno_text();
    LOG(ERROR) << "Registering the stop notice to epoll failed! " << why;
    return Status(error::FAILURE, "Registering the stop notice to epoll failed: " + why);
  }
  const size_t n = pc.m_perf_fds.size();
  pc.m_polled.assign(n, false);
  // Room for 64 ready entries per descriptor, and one for the stop notice.
  pc.m_events.resize(64 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint32_t>(i);
    save_perf_config(rh, pc.m_perf_fds[i], sys);
    if (sys->EpollCtl(pc.m_ep_fd, EPOLL_CTL_ADD, static_cast<int>(pc.m_perf_fds[i].fd), &ev) !=
        0) {
      const std::string why = errno_text();
      LOG(ERROR) << "Registering file for cpu " << i << " to epoll failed! " << why;
      return Status(error::FAILURE, "Registering a perf descriptor to epoll failed: " + why);
    }
    pc.m_polled[i] = true;
  }
  const uint64_t data_size = pc.m_map_size - PerfSys::PageSize();
  for (size_t t = 0; t < n; ++t) {
    const int fd = static_cast<int>(pc.m_perf_fds[t].fd);
    void* m = sys->MapRing(fd, pc.m_map_size);
    if (m == MAP_FAILED) {
      const std::string why = errno_text();
      LOG(ERROR) << "Memory mapping of perf pages for CPU " << t << " at fd " << fd
                 << " failed with " << why;
      return Status(error::FAILURE, "Memory mapping of perf pages failed: " + why);
    }
    pc.m_rings[t].page = static_cast<perf_event_mmap_page*>(m);
    pc.m_rings[t].data_size = data_size;
    pc.m_rings[t].sample_type = pc.m_perf_fds[t].sample_type;
  }
  pc.m_copy_size = 5 * PerfSys::PageSize();
  pc.m_copy = sys->Malloc(pc.m_copy_size);
  if (pc.m_copy == nullptr) {
    pc.m_copy_size = 0;
    LOG(ERROR) << "Failed to allocate page buffer!";
    return Status(error::FAILURE, "Failed to allocate the perf copy buffer");
  }
  for (size_t t = 0; t < n; ++t) {
    const int fd = static_cast<int>(pc.m_perf_fds[t].fd);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    uint64_t fd_evid = 0;
    if (sys->Ioctl(fd, PERF_EVENT_IOC_ID, reinterpret_cast<unsigned long>(&fd_evid)) != 0) {
      fd_evid = 0;
    }
    VLOG(1) << "Event id for " << fd << " is " << fd_evid << " 0x" << AsHex(fd_evid);
    sys->Ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    // From the first enable on, the cleaner disables again on the way out.
    pc.m_enabled = true;
    if (sys->Ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
      const std::string why = errno_text();
      LOG(ERROR) << "Enabling perf event at fd " << fd << " failed with " << why;
      return Status(error::FAILURE, "Enabling a perf event failed: " + why);
    }
  }
  return Status::OK();
}

void read_ring(PerfCleaner& pc, size_t t, QVPBufferRecordHelper* rh) {
  PerfRing& ring = pc.m_rings[t];
  if (ring.page == nullptr) return;
  if (!process_pages(static_cast<int>(t), &ring, &pc.m_copy, &pc.m_copy_size, rh, pc.m_sys) &&
      pc.m_polled[t]) {
    // A damaged ring is never read again: it must not wake the worker.
    pc.m_sys->EpollCtl(pc.m_ep_fd, EPOLL_CTL_DEL, static_cast<int>(pc.m_perf_fds[t].fd), nullptr);
    pc.m_polled[t] = false;
  }
}

// Waits for ready rings and reads them until the switch is cleared. A
// failed wait ends the capture with its status; an interrupted one is
// retried.
Status poll_capture(PerfCleaner& pc, QVPBufferRecordHelper* rh, std::atomic<bool>* active,
                    InheritCoverage* coverage) {
  const size_t n = pc.m_perf_fds.size();
  std::vector<epoll_event>& ev_buff = pc.m_events;
  const int max_events = static_cast<int>(ev_buff.size());
  while (active->load()) {
    const int ntrig = pc.m_sys->EpollWait(pc.m_ep_fd, ev_buff.data(), max_events, 100);
    if (ntrig < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno_text();
      LOG(ERROR) << "epoll failed with " << why;
      return Status(error::FAILURE, "epoll failed with " + why);
    }
    if (coverage != nullptr) coverage->read_if_free();
    for (int k = 0; k < ntrig; ++k) {
      const uint64_t idx = ev_buff[static_cast<size_t>(k)].data.u64;
      if (idx == kWakeIndex || idx >= n) continue;
      read_ring(pc, idx, rh);
      // Hang-up: the target is gone. Its ring was read once more above;
      // level-triggered epoll would report it for ever.
      if ((ev_buff[static_cast<size_t>(k)].events & (EPOLLHUP | EPOLLERR)) && pc.m_polled[idx]) {
        pc.m_sys->EpollCtl(pc.m_ep_fd, EPOLL_CTL_DEL, static_cast<int>(pc.m_perf_fds[idx].fd),
                           nullptr);
        pc.m_polled[idx] = false;
      }
    }
  }
  return Status::OK();
}

// The worker thread's body. Nothing is thrown out of it.
void run_capture(size_t num_pages_per_handle, PerfSys* sys, std::vector<PerfConfFD> perf_fds,
                 QVPBufferRecordHelper* rh, std::atomic<bool>* active,
                 QVPPerfHandler::WorkerShared* shared, InheritCoverage* coverage) {
  OwnThreadMark own_thread;
  pthread_setname_np(pthread_self(), "qvp-perf");
  bool reported = false;
  Status end;
  try {
    PerfCleaner pc(sys, perf_fds, (num_pages_per_handle + 1) * PerfSys::PageSize());
    try {
      Status s = set_up_capture(pc, rh, shared, shared->wake_fd);
      shared->report_setup(s);
      reported = true;
      if (!s.ok()) return;
      end = poll_capture(pc, rh, active, coverage);
    } catch (const std::exception& e) {
      end = Status(error::FAILURE, std::string("perf worker failed: ") + e.what());
    } catch (...) {
      end = Status(error::FAILURE, "perf worker failed with an unknown exception");
    }
    if (!end.ok()) LOG(ERROR) << "Perf worker ends early: " << end;
    if (pc.m_enabled) {
      // Whatever ended the capture: disable, then read what the rings still
      // hold.
      pc.disable();
      for (size_t t = 0; t < pc.m_rings.size(); ++t) read_ring(pc, t, rh);
    }
  } catch (const std::exception& e) {
    if (end.ok()) end = Status(error::FAILURE, std::string("perf worker failed: ") + e.what());
    LOG(ERROR) << "Perf worker ends early: " << e.what();
  } catch (...) {
    if (end.ok()) end = Status(error::FAILURE, "perf worker failed with an unknown exception");
  }
  if (!reported) {
    shared->report_setup(end.ok() ? Status(error::FAILURE, "perf worker set-up failed") : end);
  } else {
    shared->set_failure(end);
  }
}

}  // namespace

QVPPerfHandler::PerfWorker::PerfWorker(Processor processor, std::vector<PerfConfFD> fds,
                                       std::shared_ptr<QVPBufferRecordHelper> rh,
                                       std::shared_ptr<std::atomic<bool>> sw, PerfSys* sys)
    : m_processor(std::move(processor)),
      m_fds(std::move(fds)),
      m_rh(std::move(rh)),
      m_switch(std::move(sw)),
      m_shared(std::make_shared<WorkerShared>()),
      m_sys(sys) {}

QVPPerfHandler::PerfWorker::~PerfWorker() {
  // Never leave a joinable thread behind (its destruction would terminate
  // the process).
  if (m_thread && m_thread->joinable()) {
    signal_stop();
    m_thread->join();
  }
  if (m_shared && m_shared->wake_fd >= 0) {
    close_own_fd(m_shared->wake_fd);
    m_shared->wake_fd = -1;
  }
}

Status QVPPerfHandler::PerfWorker::run() {
  if (m_thread) {
    LOG(ERROR) << "Worker is already active!";
    return Status(error::FAILED_PRECONDITION, "Worker thread is already running!");
  }
  m_switch->store(true);
  if (m_shared->wake_fd < 0) {
    m_shared->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    note_own_fd(m_shared->wake_fd);
  }
  std::shared_ptr<WorkerShared> shared = m_shared;
  std::vector<PerfConfFD> fds = m_fds;
  QVPBufferRecordHelper* rh = m_rh.get();
  std::atomic<bool>* sw = m_switch.get();
  Processor processor = m_processor;
  std::string why;
  if (!m_sys->StartThread(
          [processor, fds, rh, sw, shared]() mutable { processor(fds, rh, sw, shared.get()); },
          &m_thread, &why)) {
    m_thread.reset();
    LOG(ERROR) << "Cannot start a perf worker thread: " << why;
    return Status(error::FAILURE, "Cannot start a perf worker thread: " + why);
  }
  return Status::OK();
}

Status QVPPerfHandler::PerfWorker::wait_ready() {
  std::unique_lock<std::mutex> lock(m_shared->mu);
  m_shared->cv.wait(lock, [this] { return m_shared->ready; });
  return m_shared->setup;
}

void QVPPerfHandler::PerfWorker::signal_stop() {
  m_switch->store(false);
  if (m_shared->wake_fd >= 0) {
    const uint64_t one = 1;
    if (write(m_shared->wake_fd, &one, sizeof(one)) < 0) {
      // The counter is full or the descriptor gone: the 100 ms wait ends anyway.
    }
  }
}

Status QVPPerfHandler::PerfWorker::stop() {
  if (!m_thread) {
    LOG(ERROR) << "Worker is not running!";
    return Status(error::FAILED_PRECONDITION, "Worker thread is not running!");
  }
  signal_stop();
  if (m_thread->joinable()) m_thread->join();
  return Status::OK();
}

Status QVPPerfHandler::PerfWorker::flush() { return m_rh->flush(); }

Status QVPPerfHandler::PerfWorker::failure() const {
  std::lock_guard<std::mutex> lock(m_shared->mu);
  if (m_shared->ready && !m_shared->setup.ok()) return m_shared->setup;
  return m_shared->failure;
}

void QVPPerfHandler::PerfWorker::forget_in_child() {
  // The thread exists only in the parent: its object is let go without
  // join or detach, and never destroyed.
  if (m_thread) (void)m_thread.release();
  const int ep = m_shared->ep_fd.exchange(-1);
  if (ep >= 0) close_own_fd(ep);
  if (m_shared->wake_fd >= 0) {
    close_own_fd(m_shared->wake_fd);
    m_shared->wake_fd = -1;
  }
  // The thread's copy of the shared state is never released, so the state
  // outlives this worker object.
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

void QVPPerfHandler::set_own_helpers(std::vector<std::shared_ptr<QVPBufferRecordHelper>> helpers) {
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> old;
  {
    std::lock_guard<std::mutex> lock(m_helpers_lock);
    old.swap(m_own_helpers);
    m_own_helpers = std::move(helpers);
  }
  if (m_helpers_from_parent) {
    // Helpers of a capture forgotten in a forked child still hold the
    // parent's records: they are dropped, not handed to this process's
    // writer.
    for (auto& h : old) h->rebuild_in_child();
    m_helpers_from_parent = false;
  }
  // The old helpers (and their stall lines) go here, outside the lock.
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> QVPPerfHandler::own_helpers() const {
  std::lock_guard<std::mutex> lock(m_helpers_lock);
  return m_own_helpers;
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
  set_own_helpers({});

  const std::vector<uint32_t> cpus = cpu_list();
  std::vector<PerfConfFD> group_leaders;
  size_t perf_event_count = 0;
  for (uint32_t cpu : cpus) {
    std::vector<PerfConfFD> perf_fds;
    Status s = open_perf_fd(m_pid, static_cast<int>(cpu), perf_fds);
    if (!s.ok()) {
      close_fds(&m_perf_fds);
      return s;
    }
    perf_event_count = perf_fds.size();
    group_leaders.insert(group_leaders.end(), perf_fds.begin(), perf_fds.end());
    m_perf_fds.insert(m_perf_fds.end(), perf_fds.begin(), perf_fds.end());
  }

  if (!m_single_thread && !m_shared_buckets && m_helper) {
    LOG(ERROR) << "Handler constructed with a bucket helper! needs to be constructed with queue "
                  "pointers instead!";
    close_fds(&m_perf_fds);
    return Status(error::INVALID_ARGUMENT,
                  "Configuration mismatch! Needs to be constructed with queues instead of helper!");
  }

  // Events inherited from one thread follow only some threads: which ones
  // decides at each fork whether the child is sampled by them. (Events for
  // every process or a cgroup follow CPUs, not threads.)
  if (m_inherit_events && m_cgroup_fd == -1 && m_pid != -1) {
    m_coverage = InheritCoverage::Start(m_sys, m_pid, m_num_host_cores);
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
    close_fds(&m_perf_fds);
    LOG(ERROR) << "Cannot create the perf workers: " << e.what();
    return Status(error::FAILURE, std::string("Cannot create the perf workers: ") + e.what());
  }
  // Listed before any thread appends through them.
  set_own_helpers(std::move(made));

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
    set_own_helpers({});
    close_fds(&m_perf_fds);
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
  set_own_helpers({});
  close_fds(&m_perf_fds);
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

QVPPerfHandler::~QVPPerfHandler() {
  if (!m_workers.empty()) {
    Status s = stop();
    if (!s.ok() && s.code() != error::END_OF_DATA) {
      LOG(ERROR) << "Stopping the perf capture at exit failed: " << s;
    }
  }
  set_own_helpers({});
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
  // A thread of the parent may have held the lock at the fork.
  new (&m_helpers_lock) std::mutex();
  m_helpers_from_parent = !m_own_helpers.empty();
}

}  // namespace qvprofiler
