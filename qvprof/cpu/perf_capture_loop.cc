#include "qvprof/cpu/perf_capture_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "qvprof/cpu/perf_inherit_coverage.h"
#include "qvprof/cpu/processpages.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/ownthreads.h"

namespace qvprofiler {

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
                      PerfWorker::WorkerShared* shared, int wake_fd) {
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

// Answers the read requests made so far (PerfWorker::request_read): reads
// every ring, then publishes the latest request it saw as answered. The
// counter is read first: a request counted after that read wakes the thread
// again.
void answer_read_requests(PerfCleaner& pc, QVPBufferRecordHelper* rh,
                          PerfWorker::WorkerShared* shared) {
  const uint64_t requested = shared->reads_requested.load(std::memory_order_acquire);
  for (size_t t = 0; t < pc.m_rings.size(); ++t) read_ring(pc, t, rh);
  shared->reads_answered.store(requested, std::memory_order_release);
}

// Waits for ready rings and reads them until the switch is cleared. A
// failed wait ends the capture with its status; an interrupted one is
// retried. A write to the wake-up descriptor is a stop notice or a read
// request: the descriptor is read (it is non-blocking) so that
// level-triggered epoll stops reporting it, and while the switch is on,
// requests not yet answered are answered. Those of a stop are left to the
// final drain.
Status poll_capture(PerfCleaner& pc, QVPBufferRecordHelper* rh, std::atomic<bool>* active,
                    PerfWorker::WorkerShared* shared, InheritCoverage* coverage) {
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
      if (idx == kWakeIndex) {
        uint64_t count;
        if (read(shared->wake_fd, &count, sizeof(count)) < 0) {
          // Nothing written since the last read.
        }
        continue;
      }
      if (idx >= n) continue;
      read_ring(pc, idx, rh);
      // Hang-up: the target is gone. Its ring was read once more above;
      // level-triggered epoll would report it for ever.
      if ((ev_buff[static_cast<size_t>(k)].events & (EPOLLHUP | EPOLLERR)) && pc.m_polled[idx]) {
        pc.m_sys->EpollCtl(pc.m_ep_fd, EPOLL_CTL_DEL, static_cast<int>(pc.m_perf_fds[idx].fd),
                           nullptr);
        pc.m_polled[idx] = false;
      }
    }
    // Checked after every wait, not only when the descriptor was reported:
    // a request whose write failed is answered after the 100 ms wait.
    if (active->load() && shared->reads_requested.load(std::memory_order_relaxed) !=
                              shared->reads_answered.load(std::memory_order_relaxed)) {
      answer_read_requests(pc, rh, shared);
    }
  }
  return Status::OK();
}

}  // namespace

void run_capture(size_t num_pages_per_handle, PerfSys* sys, std::vector<PerfConfFD> perf_fds,
                 QVPBufferRecordHelper* rh, std::atomic<bool>* active,
                 PerfWorker::WorkerShared* shared, InheritCoverage* coverage) {
  OwnThreadMark own_thread;
  // However the thread ends, the rings were drained (or never enabled)
  // first: every read request, made or still to come, is answered, and no
  // requester waits for a thread that is gone.
  struct AnswerEveryRead {
    PerfWorker::WorkerShared* shared;
    ~AnswerEveryRead() {
      shared->reads_answered.store(PerfWorker::WorkerShared::kAllReadsAnswered,
                                   std::memory_order_release);
    }
  } answer_every_read{shared};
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
      end = poll_capture(pc, rh, active, shared, coverage);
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

}  // namespace qvprofiler
