/*
 * Fakes the perf, mmap, ioctl, epoll and thread calls the CPU sampler makes, recording each call
 * and failing chosen ones. Every event is a non-blocking eventfd, and every ring is an anonymous
 * mapping whose first page is the control page. MapRing and publish write 64-bit words at a head
 * kept per descriptor and publish it as data_head; publish also writes the eventfd so epoll
 * reports the ring. EpollWait then drains all open eventfds, so each publish wakes one wait. mu_
 * guards all bookkeeping, while the atomic flags and counters are read without it.
 */
#include "tests/support/fake_perf_kernel.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qvprof_test {

FakePerfKernel::FakePerfKernel() = default;

FakePerfKernel::~FakePerfKernel() {
  for (auto& kv : rings_) {
    if (kv.second.mem != nullptr) munmap(kv.second.mem, kv.second.len);
  }
  for (int fd : open_) close(fd);
}

int FakePerfKernel::PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group_fd,
                                  unsigned long flags) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenCall call;
  call.attr = *attr;
  call.pid = pid;
  call.cpu = cpu;
  call.group_fd = group_fd;
  call.flags = flags;
  call.fd = -1;
  // The call counter advances on every call, failing ones included, so fail_open_at 2 fails the
  // third call. The failed call is still logged, with fd -1.
  if (opens_++ == fail_open_at) {
    open_calls_.push_back(call);
    errno = fail_open_errno;
    return -1;
  }
  // The eventfd is non-blocking, so the draining reads in EpollWait return at once when nothing is
  // pending.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    open_.insert(fd);
    opened_.push_back(fd);
  }
  call.fd = fd;
  open_calls_.push_back(call);
  return fd;
}

int FakePerfKernel::FstatFs(int fd, struct statfs* out) {
  const int rc = PerfSys::FstatFs(fd, out);
  struct stat st;
  if (rc == 0 && directories_are_cgroups && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    out->f_type = CGROUP2_SUPER_MAGIC;
  }
  return rc;
}

void* FakePerfKernel::MapRing(int fd, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (maps_++ == fail_map_at) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return m;
  auto* page = static_cast<perf_event_mmap_page*>(m);
  // Everything after the first page is data. The masking below treats data_size as a power of two,
  // so length must be one page plus a power-of-two size. For example, with 4096-byte pages and a
  // length of 36864, data_size is 32768 and a head of 32768 wraps to offset 0.
  page->data_size = length - PageSize();
  Ring& r = rings_[fd];
  // Mapping the same descriptor again drops the old ring and starts the head at 0.
  if (r.mem != nullptr) munmap(r.mem, r.len);
  r.mem = m;
  r.len = length;
  r.head = 0;
  char* data = static_cast<char*>(m) + PageSize();
  for (uint64_t w : seed) {
    memcpy(data + (r.head & (page->data_size - 1)), &w, 8);
    r.head += 8;
  }
  // The release store pairs with the reader's acquire load of data_head, so the seed words are
  // visible before the new head is.
  __atomic_store_n(&page->data_head, r.head, __ATOMIC_RELEASE);
  return m;
}

int FakePerfKernel::Unmap(void* addr, size_t length) {
  unmap_count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& kv : rings_) {
    if (kv.second.mem == addr) {
      // Clearing the entry keeps the destructor from unmapping this address a second time and
      // removes it from the live_mappings count.
      kv.second.mem = nullptr;
      kv.second.len = 0;
    }
  }
  return munmap(addr, length);
}

int FakePerfKernel::Ioctl(int fd, unsigned long request, unsigned long arg) {
  ioctl_count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  ioctls_.emplace_back(fd, request);
  if (request == PERF_EVENT_IOC_ID) {
    if (fail_id_query) {
      errno = ENOTTY;
      return -1;
    }
    // Each descriptor gets a distinct id; for example, fd 7 reports 1007. arg is the address of
    // the caller's 64-bit id.
    const uint64_t id = 1000 + static_cast<uint64_t>(fd);
    memcpy(reinterpret_cast<void*>(arg), &id, sizeof(id));
  }
  // enables_ counts only enable requests. A failing id query returns before this point, so it does
  // not advance the count.
  if (request == PERF_EVENT_IOC_ENABLE && enables_++ == fail_enable_at) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int FakePerfKernel::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once removed from open_, a closed descriptor is no longer drained by EpollWait or counted by
  // open_descriptors.
  open_.erase(fd);
  return close(fd);
}

int FakePerfKernel::EpollCreate() {
  if (fail_epoll_create) {
    errno = EMFILE;
    return -1;
  }
  const int fd = PerfSys::EpollCreate();
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each epoll descriptor gets its own counter slot in creation order; a reused descriptor
    // number gets a new slot.
    epoll_index_[fd] = quiet_waits_.size();
    quiet_waits_.push_back(0);
  }
  return fd;
}

void* FakePerfKernel::Malloc(size_t n) { return fail_malloc ? nullptr : PerfSys::Malloc(n); }

int FakePerfKernel::EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms) {
  // exchange clears the flag, so each setting makes only one wait throw.
  if (throw_in_wait.exchange(false)) throw std::runtime_error("no memory for the wait");
  while (hold_waits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!wait_errors_.empty()) {
      errno = wait_errors_.front();
      wait_errors_.pop_front();
      return -1;
    }
  }
  // The lock is released for the real wait, so publish and other calls can run while a worker
  // sleeps here.
  const int n = PerfSys::EpollWait(epfd, events, max_events, timeout_ms);
  // eventfds stay readable until read: consume the wake-ups so that a ring
  // is reported once per publish, as the kernel's wake-ups are.
  std::lock_guard<std::mutex> lock(mu_);
  // Every open eventfd is drained, not only those in epfd's set, so one wait consumes wake-ups
  // meant for any epoll descriptor.
  for (int fd : open_) {
    uint64_t v;
    if (read(fd, &v, sizeof(v)) < 0) {
      // nothing pending
    }
  }
  // A return of 0 means the timeout passed with nothing ready. A return of -1 from the real wait
  // is not counted.
  if (n == 0) {
    auto it = epoll_index_.find(epfd);
    if (it != epoll_index_.end()) ++quiet_waits_[it->second];
  }
  return n;
}

std::vector<uint64_t> FakePerfKernel::quiet_waits() {
  std::lock_guard<std::mutex> lock(mu_);
  return quiet_waits_;
}

bool FakePerfKernel::StartThread(std::function<void()> body, std::unique_ptr<std::thread>* out,
                                 std::string* why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // threads_ counts every attempt, so fail_thread_at n refuses the (n+1)-th start without
    // creating a thread.
    if (threads_++ == fail_thread_at) {
      *why = "Resource temporarily unavailable";
      return false;
    }
  }
  return PerfSys::StartThread(std::move(body), out, why);
}

void FakePerfKernel::inject_wait_errors(std::vector<int> errnos) {
  std::lock_guard<std::mutex> lock(mu_);
  wait_errors_.assign(errnos.begin(), errnos.end());
}

size_t FakePerfKernel::pending_wait_errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return wait_errors_.size();
}

perf_event_mmap_page* FakePerfKernel::ring(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rings_.find(fd);
  return it == rings_.end() ? nullptr : static_cast<perf_event_mmap_page*>(it->second.mem);
}

void FakePerfKernel::publish(int fd, const std::vector<uint64_t>& words, bool wake) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor must already have been mapped by MapRing, because the write goes through
    // r.mem and page->data_size.
    Ring& r = rings_[fd];
    auto* page = static_cast<perf_event_mmap_page*>(r.mem);
    char* data = static_cast<char*>(r.mem) + PageSize();
    for (uint64_t w : words) {
      memcpy(data + (r.head & (page->data_size - 1)), &w, 8);
      r.head += 8;
    }
    __atomic_store_n(&page->data_head, r.head, __ATOMIC_RELEASE);
  }
  if (wake) {
    const uint64_t one = 1;
    // A non-blocking eventfd write fails only when the counter would overflow. In that case the
    // counter is already non-zero, so epoll still reports the ring.
    if (write(fd, &one, sizeof(one)) < 0) {
      // the counter is full: the ring is reported anyway
    }
  }
}

uint64_t FakePerfKernel::tail(int fd) {
  perf_event_mmap_page* p = ring(fd);
  // data_tail is what the consumer stores after reading; the result is 0 before the ring is
  // mapped.
  return p ? __atomic_load_n(&p->data_tail, __ATOMIC_ACQUIRE) : 0;
}

int FakePerfKernel::open_descriptors() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(open_.size());
}

int FakePerfKernel::live_mappings() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& kv : rings_) n += kv.second.mem != nullptr;
  return n;
}

std::vector<std::pair<int, unsigned long>> FakePerfKernel::ioctls() {
  std::lock_guard<std::mutex> lock(mu_);
  return ioctls_;
}

std::vector<FakePerfKernel::OpenCall> FakePerfKernel::open_calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_calls_;
}

std::vector<int> FakePerfKernel::opened() {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

// Only the call counts and the ioctl list start again; open_calls, opened, quiet_waits and the
// fault settings are kept.
void FakePerfKernel::reset_counts() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opens_ = maps_ = enables_ = threads_ = 0;
    ioctls_.clear();
  }
  ioctl_count_.store(0);
  unmap_count_.store(0);
}

}  // namespace qvprof_test
