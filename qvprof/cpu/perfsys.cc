/*
 * Forwards each PerfSys call to the matching system or library call, adding only bookkeeping:
 * descriptors opened here (perf events, epoll instances) are noted as the profiler's own, and the
 * default instance is made once, on first use, and kept for the process's lifetime.
 */
#include "qvprof/cpu/perfsys.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/threads.h"

namespace qvprofiler {

PerfSys::~PerfSys() = default;

namespace {
std::atomic<PerfSys*> g_default_sys{nullptr};
}  // namespace

// No function-local static: see qvprof/utils/firstuse.h.
PerfSys* PerfSys::Default() {
  return made_on_first_use(g_default_sys, [] { return new PerfSys(); });
}

int PerfSys::PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group_fd,
                           unsigned long flags) {
  // The C library has no wrapper for perf_event_open, so it goes through syscall; a failure
  // returns -1 with errno set.
  const int fd =
      static_cast<int>(syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags));
  note_own_fd(fd);
  return fd;
}

void* PerfSys::MapRing(int fd, size_t length) {
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int PerfSys::Unmap(void* addr, size_t length) { return munmap(addr, length); }

int PerfSys::Ioctl(int fd, unsigned long request, unsigned long arg) {
  return ioctl(fd, request, arg);
}

// Paired with the note_own_fd calls of the opening functions.
int PerfSys::Close(int fd) { return close_own_fd(fd); }

int PerfSys::FstatFs(int fd, struct statfs* out) { return fstatfs(fd, out); }

int PerfSys::GetCpu(unsigned* cpu) {
  // Only the CPU is asked for; the node and cache arguments are passed null.
  return static_cast<int>(syscall(SYS_getcpu, cpu, nullptr, nullptr));
}

int PerfSys::EpollCreate() {
  // EPOLL_CLOEXEC keeps the epoll descriptor out of programs the process executes.
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  note_own_fd(fd);
  return fd;
}

int PerfSys::EpollCtl(int epfd, int op, int fd, epoll_event* ev) {
  return epoll_ctl(epfd, op, fd, ev);
}

int PerfSys::EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms) {
  return epoll_wait(epfd, events, max_events, timeout_ms);
}

void* PerfSys::Malloc(size_t n) { return std::malloc(n); }

void PerfSys::Free(void* p) { std::free(p); }

bool PerfSys::StartThread(std::function<void()> body, std::unique_ptr<std::thread>* out,
                          std::string* why) {
  // Thread creation reports failure by throwing, std::system_error among others; each is caught
  // and turned into false with its text in *why.
  try {
    out->reset(new std::thread(start_profiler_thread(std::move(body))));
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
  } catch (...) {
    *why = "unknown error";
  }
  return false;
}

size_t PerfSys::PageSize() { return system_page_size(); }

}  // namespace qvprofiler
