#include "qvprof/qvpfork.h"

#include "qvprof/qvpfollowers.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "qvprof/qvpthreadwatch.h"
#include "qvprof/utils/localtime.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownfds.h"

#ifdef __GLIBC__
// The C library's registration of fork handlers, which pthread_atfork calls
// with the calling module's handle. A null handle registers handlers that no
// module's finalisation takes away.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* dso_handle);
#endif

// Set while a fork of this process is in progress (from the pre-fork
// handler to the end of the post-fork handlers); always false in a child
// once its handler ran. Written under the gate's mutex (qvpcontrol.cc).
bool fork_suspend = false;

namespace qvprofiler {

namespace {

std::atomic<ForkFollower*> g_follower{nullptr};

// The snapshot of this thread's fork, from its pre-fork handler to its
// post-fork handlers.
thread_local ForkSnapshot t_snapshot;

}  // namespace

int register_process_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
#ifdef __GLIBC__
  // Handlers that are never taken away must never point into unmapped code:
  // this module is kept loaded.
  static const bool pinned = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&register_process_fork_handlers), &info) != 0 &&
        info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
    return true;
  }();
  (void)pinned;
  return __register_atfork(prepare, parent, child, nullptr);
#else
  return pthread_atfork(prepare, parent, child);
#endif
}

void set_fork_follower(ForkFollower* follower) { g_follower.store(follower); }

void register_fork_handlers(ForkFollower* follower) {
  set_fork_follower(follower);
  static const int rc = register_process_fork_handlers(atfork_prep, atfork_parent, atfork_children);
  if (rc != 0) {
    LOG(WARNING) << "Registering fork handlers failed! error was " << rc
                 << " strerror= " << strerror(rc);
  }
}

}  // namespace qvprofiler

// Nothing may be thrown through a fork handler, and none of them waits.
extern "C" void atfork_prep() { qvprofiler::t_snapshot = qvprofiler::note_fork_begins(); }

extern "C" void atfork_parent() { qvprofiler::note_fork_ends_in_parent(); }

extern "C" void atfork_children() {
  using namespace qvprofiler;
  freeze_local_time_offset_in_child();
  followers_after_fork_in_child();
  note_fork_ends_in_child(t_snapshot);
  reset_thread_watch_in_child();
  ForkFollower* follower = g_follower.load();
  if (process_inert() || follower == nullptr) {
    // The profiler's parts may be in any state here: only the descriptors
    // are closed, through a table that holds nothing else.
    if (process_inert()) close_own_fds_in_child();
    return;
  }
  try {
    follower->after_fork_in_child(t_snapshot);
  } catch (...) {
  }
}
