// Starting the profiler's own threads. Each blocks the asynchronous signals
// from its first instruction, so that a handler the application installed
// for a process-directed signal (a timer's SIGALRM, SIGCHLD, SIGINT, ...)
// runs only on the application's threads, never on a profiler thread that
// may be needed by the handler's own work (a handler that forks waits for
// the writer and the collectors in the fork handlers).
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace qvprofiler {

// The signals a profiler thread blocks: all of them except the synchronous
// ones, which the kernel sends to the thread whose instruction caused them
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT, raised by
// the thread that aborts. Blocking those would turn a fault into a silent
// kill or a hang. SIGKILL and SIGSTOP cannot be blocked at all.
sigset_t async_signals();

// Blocks the asynchronous signals in the calling thread while it lives, and
// restores the thread's previous mask after. A thread created meanwhile
// inherits the blocked mask from its start.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t m_saved;
  bool m_restore;
};

// std::thread(fn, args...), its thread blocking the asynchronous signals
// from its first instruction. Every thread of the profiler is started
// through here. Throws std::system_error as std::thread does; the caller's
// mask is restored either way.
template <typename Fn, typename... Args>
std::thread start_profiler_thread(Fn&& fn, Args&&... args) {
  AsyncSignalsBlocked blocked;
  return std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
}

}  // namespace qvprofiler
