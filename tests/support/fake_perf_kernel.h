// A fake kernel for the CPU-sampling tests, behind the PerfSys seam: events
// are eventfds (so epoll works on them), rings are anonymous mappings the
// test writes records into, and every call can be made to fail.
#pragma once

#include <errno.h>
#include <linux/perf_event.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvprof/cpu/perfsys.h"

namespace qvprof_test {

class FakePerfKernel : public qvprofiler::PerfSys {
 public:
  FakePerfKernel();
  ~FakePerfKernel() override;

  int PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group_fd,
                    unsigned long flags) override;
  void* MapRing(int fd, size_t length) override;
  int Unmap(void* addr, size_t length) override;
  int Ioctl(int fd, unsigned long request, unsigned long arg) override;
  int Close(int fd) override;
  // Reports a cgroup version-2 file system for every directory while
  // directories_are_cgroups is set (temporary directories stand for cgroup
  // directories), the real file system otherwise.
  int FstatFs(int fd, struct statfs* out) override;
  int EpollCreate() override;
  int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms) override;
  void* Malloc(size_t n) override;
  bool StartThread(std::function<void()> body, std::unique_ptr<std::thread>* out,
                   std::string* why) override;

  // Faults: the n-th call (0-based) of a kind fails; -1 never.
  int fail_open_at = -1;
  int fail_map_at = -1;
  int fail_enable_at = -1;
  int fail_thread_at = -1;
  // The errno of a failing open.
  int fail_open_errno = ENOENT;
  bool directories_are_cgroups = true;
  bool fail_epoll_create = false;
  bool fail_id_query = false;
  bool fail_malloc = false;
  // The next epoll wait throws (as a failing allocation would).
  std::atomic<bool> throw_in_wait{false};
  // While set, every epoll wait is held before it starts (a worker that
  // cannot answer).
  std::atomic<bool> hold_waits{false};
  // Per epoll descriptor made, in the order they were made: how many of its
  // waits returned with nothing ready (their timeout passed). Not started
  // again by reset_counts.
  std::vector<uint64_t> quiet_waits();
  // errno values the next epoll waits return, in order.
  void inject_wait_errors(std::vector<int> errnos);
  size_t pending_wait_errors();
  // Records (as 64-bit words) every ring starts with when mapped.
  std::vector<uint64_t> seed;

  // Ring control of the event opened as descriptor fd (null before mapping).
  perf_event_mmap_page* ring(int fd);
  // Appends words at the ring's head, publishes them and wakes epoll.
  void publish(int fd, const std::vector<uint64_t>& words, bool wake = true);
  uint64_t tail(int fd);

  // One perf_event_open call as the kernel received it.
  struct OpenCall {
    perf_event_attr attr;
    pid_t pid;
    int cpu;
    int group_fd;
    unsigned long flags;
    int fd;  // the result, -1 when the call failed
  };

  // Bookkeeping.
  std::vector<OpenCall> open_calls();  // every call, in order
  int open_descriptors();
  int live_mappings();
  std::vector<std::pair<int, unsigned long>> ioctls();  // (fd, request) in order
  std::vector<int> opened();  // every descriptor opened, in order
  // Starts every call count (the faults' n-th calls included) again at 0.
  void reset_counts();
  // Around a fork while workers run on this kernel: the forking thread holds
  // the kernel's lock across the fork, so the child never inherits it taken
  // by a worker that does not exist there. Both sides unlock after.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  int ioctl_count() { return ioctl_count_.load(); }
  int unmap_count() { return unmap_count_.load(); }

 private:
  struct Ring {
    void* mem = nullptr;
    size_t len = 0;
    uint64_t head = 0;
  };
  std::mutex mu_;
  std::set<int> open_;
  std::vector<int> opened_;
  std::vector<OpenCall> open_calls_;
  std::map<int, Ring> rings_;  // by descriptor
  std::vector<std::pair<int, unsigned long>> ioctls_;
  std::deque<int> wait_errors_;
  std::map<int, size_t> epoll_index_;  // descriptor to its place in quiet_waits_
  std::vector<uint64_t> quiet_waits_;
  int opens_ = 0, maps_ = 0, enables_ = 0, threads_ = 0;
  std::atomic<int> ioctl_count_{0}, unmap_count_{0};
};

}  // namespace qvprof_test
