// The kernel calls of CPU sampling behind one replaceable interface, so
// tests can feed a fake ring buffer, refuse a mapping or a thread, or count
// descriptors. The product path calls the real system.
#pragma once

#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct statfs;

namespace qvprofiler {

class PerfSys {
 public:
  virtual ~PerfSys();

  // The process-wide real system. Never deleted.
  static PerfSys* Default();

  // perf_event_open(2): a descriptor, or -1 with errno set.
  virtual int PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group_fd,
                            unsigned long flags);
  // A shared, readable and writable mapping of a perf descriptor at offset
  // 0, or MAP_FAILED with errno set.
  virtual void* MapRing(int fd, size_t length);
  virtual int Unmap(void* addr, size_t length);
  // ioctl(2) on a perf descriptor.
  virtual int Ioctl(int fd, unsigned long request, unsigned long arg);
  virtual int Close(int fd);
  // fstatfs(2): the file system of an open descriptor (the cgroup check).
  virtual int FstatFs(int fd, struct statfs* out);
  // getcpu(2) through the raw system-call entry.
  virtual int GetCpu(unsigned* cpu);

  virtual int EpollCreate();
  virtual int EpollCtl(int epfd, int op, int fd, epoll_event* ev);
  virtual int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms);

  // Copy buffers of the ring reader.
  virtual void* Malloc(size_t n);
  virtual void Free(void* p);

  // Starts a thread running body. False (with *why) when it cannot be made.
  virtual bool StartThread(std::function<void()> body, std::unique_ptr<std::thread>* out,
                           std::string* why);

  // The system page size.
  static size_t PageSize();
};

}  // namespace qvprofiler
