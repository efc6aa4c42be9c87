#include "qvprof/qvpfork.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <utility>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/qvpthreadwatch.h"
#include "qvprof/utils/logging.h"

#ifdef __GLIBC__
// The C library's registration of fork handlers, which pthread_atfork calls
// with the calling module's handle. A null handle registers handlers that no
// module's finalisation takes away.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* dso_handle);
#endif

bool fork_suspend = false;

namespace qvprofiler {

std::atomic<QVProf*> g_profiler{nullptr};

namespace {

pthread_mutex_t g_control_mutex = PTHREAD_MUTEX_INITIALIZER;
// The thread id of the control lock's holder, 0 when free.
std::atomic<pid_t> g_control_owner{0};
std::atomic<bool> g_exit_begun{false};

// How often a fork waiting for the control lock looks whether process exit
// has begun.
constexpr long kForkExitCheckNs = 10 * 1000 * 1000;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

timespec realtime_after(long ns) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

// A child forked while the profiler could not be paused: it records
// nothing and takes no control call.
std::atomic<bool> g_inert_child{false};

// The core's handlers are registered at most this many times (see
// keep_fork_handlers_first); each registration has a pre-fork function of
// its own, so that a fork knows through which registration it came.
constexpr int kMaxRegistrations = 64;
// How many objects the dynamic linker had loaded when registration n was
// made.
std::atomic<unsigned long long> g_loads_at[kMaxRegistrations];

int loads_callback(dl_phdr_info* info, size_t, void* data) {
  *static_cast<unsigned long long*>(data) = info->dlpi_adds;
  return 1;  // the count is the same in every entry
}

// The number of objects the dynamic linker has loaded so far (never less
// than before).
unsigned long long loaded_objects() {
  unsigned long long adds = 0;
  dl_iterate_phdr(loads_callback, &adds);
  return adds;
}

// Takes the control lock for a fork that came through registration n, or
// gives up. Once process exit has begun: the exit-time stop holds the lock
// for as long as it takes. And when the lock is busy and a library was
// loaded after registration n: that library's own pre-fork handler may
// have run before this one (pre-fork handlers run newest first) and taken
// the library's lock, which the holder of the control lock may be waiting
// for. A fork that gives up goes on without pausing anything; its child
// records nothing. False when not taken.
bool lock_control_for_fork(int n) {
  if (g_inert_child.load()) return false;
  const unsigned long long loads = g_loads_at[n].load();
  for (;;) {
    if (g_exit_begun.load()) return false;
    if (lock_control_until(realtime_after(kForkExitCheckNs))) return true;
    if (loaded_objects() != loads) return false;
  }
}

// One fork runs every registration of the core's handlers (see
// keep_fork_handlers_first): on the forking thread, the first pre-fork call
// and the last post-fork call of the fork act, the others only count.
thread_local int t_fork_depth = 0;
// Whether the acting pre-fork call took the control lock.
thread_local bool t_fork_locked = false;

// The pre-fork handler of registration n. Nothing may be thrown through a
// fork handler: a failure there (memory exhausted) loses at most one fork's
// pause.
void fork_prepare(int n) {
  if (t_fork_depth++ > 0) return;
  t_fork_locked = lock_control_for_fork(n);
  if (!t_fork_locked) return;
  lock_registration_for_fork();
  try {
    if (QVProf* p = g_profiler.load()) p->prepare_fork();
  } catch (...) {
  }
}

template <int N>
void prepare_through() {
  fork_prepare(N);
}
template <int... I>
constexpr std::array<void (*)(), sizeof...(I)> prepare_table(std::integer_sequence<int, I...>) {
  return {{&prepare_through<I>...}};
}
// Registration 0 is made with atfork_prep, which is prepare_through<0>.
constexpr auto kPrepares = prepare_table(std::make_integer_sequence<int, kMaxRegistrations>{});

// In a child forked while the profiler could not be paused (the process was
// exiting, or see lock_control_for_fork): the profiler there is a copy
// caught in the middle of another thread's operation, a thread that does
// not exist here and may hold any of the profiler's locks. Nothing is
// recorded or controlled here.
// The control lock is left as it was copied (possibly held): nothing here
// takes it again.
void make_child_inert() {
  g_inert_child.store(true);
  g_profiler.store(nullptr);
  set_producers_open(false);
  watch_thread_end(nullptr);
}

}  // namespace

void lock_control() {
  pthread_mutex_lock(&g_control_mutex);
  g_control_owner.store(current_tid(), std::memory_order_relaxed);
}

void unlock_control() {
  g_control_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_control_mutex);
}

bool lock_control_until(const timespec& deadline) {
  if (pthread_mutex_timedlock(&g_control_mutex, &deadline) != 0) return false;
  g_control_owner.store(current_tid(), std::memory_order_relaxed);
  return true;
}

bool control_lock_held_by_caller() {
  return g_control_owner.load(std::memory_order_relaxed) == current_tid();
}

void begin_exit() { g_exit_begun.store(true); }

bool exit_begun() { return g_exit_begun.load(); }

bool control_refused() { return g_exit_begun.load() || g_inert_child.load(); }

Status control_refusal() {
  if (g_exit_begun.load()) {
    return Status(error::FAILED_PRECONDITION,
                  "The process is exiting: the profiler takes no more control calls");
  }
  return Status(error::FAILED_PRECONDITION,
                "This process was forked while the profiler could not be paused: the profiler "
                "records nothing and takes no control calls here");
}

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

namespace {

// How many objects the dynamic linker had loaded when the core's handlers
// were last registered, and how often they were registered.
pthread_mutex_t g_registration_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long long g_registered_loads = 0;
int g_registrations = 0;

// Registers the core's handlers; the caller holds g_registration_mutex.
int register_core_handlers_locked() {
  const int n = g_registrations;
  const unsigned long long loads = loaded_objects();
  // Set before the registration: a fork through it reads it.
  g_loads_at[n].store(loads);
  const int rc = register_process_fork_handlers(n == 0 ? atfork_prep : kPrepares[n],
                                                atfork_parent, atfork_children);
  if (rc == 0) {
    g_registered_loads = loads;
    ++g_registrations;
  }
  return rc;
}

class RegistrationLock {
 public:
  RegistrationLock() { pthread_mutex_lock(&g_registration_mutex); }
  ~RegistrationLock() { pthread_mutex_unlock(&g_registration_mutex); }
  RegistrationLock(const RegistrationLock&) = delete;
  RegistrationLock& operator=(const RegistrationLock&) = delete;
};

}  // namespace

// A fork that pauses the profiler also holds the registration lock across
// the fork, so that the child never inherits it held by a thread that does
// not exist there. Taken after the control lock: a registration never waits
// for the control lock.
void lock_registration_for_fork() { pthread_mutex_lock(&g_registration_mutex); }
void unlock_registration_after_fork() { pthread_mutex_unlock(&g_registration_mutex); }

void register_fork_handlers() {
  RegistrationLock lock;
  const int rc = register_core_handlers_locked();
  if (rc != 0) {
    LOG(WARNING) << "Registering fork handlers failed! error was " << rc
                 << " strerror= " << strerror(rc);
  }
}

void keep_fork_handlers_first() {
  RegistrationLock lock;
  // Not registered at all (registration failed): nothing to keep first.
  if (g_registrations == 0 || loaded_objects() == g_registered_loads) return;
  if (g_registrations >= kMaxRegistrations) {
    // Libraries loaded from now on may run their pre-fork handlers first: a
    // fork that then finds the control lock busy goes on without pausing
    // (see lock_control_for_fork).
    if (g_registrations == kMaxRegistrations) {
      ++g_registrations;
      LOG(WARNING) << "The fork handlers were registered " << kMaxRegistrations
                   << " times; libraries loaded from now on may run their fork handlers first";
    }
    return;
  }
  const int rc = register_core_handlers_locked();
  if (rc != 0) {
    LOG(WARNING) << "Registering fork handlers again failed! error was " << rc
                 << " strerror= " << strerror(rc);
  }
}

Status QVProf::resume(bool is_children) {
  if (!m_fork_paused) return Status::OK();  // nothing was paused for the fork
  if (is_children && !m_activate_in_children) {
    m_active = false;
    return Status::OK();
  }
  // The child starts a trace file of its own, created with its first bucket
  // (a child that execs or _exits first leaves none); the parent continues
  // its file.
  Status s = is_children ? guarded("writer start",
                                   [&] {
                                     return m_writer->start(
                                         m_filename, QVPFileWriter::FileCreation::kAtFirstBucket);
                                   })
                         : guarded("writer resume", [&] { return m_writer->resume(); });
  bool gpu_resumed = false;
  if (s.ok() && m_cuda_collector != nullptr) {
    s = guarded("GPU resume", [&] { return m_cuda_collector->resume_profiling(); });
    gpu_resumed = s.ok();
  }
  if (s.ok() && m_perf_collector != nullptr) {
    s = guarded("CPU resume", [&] { return m_perf_collector->resume_profiling(); });
  }
  if (s.ok()) {
    if (is_children) mark_drops();
    m_active = true;
    return s;
  }
  // Undo what was resumed. The parent's trace stays suspended (it can be
  // resumed or stopped later); the child is left without a trace.
  if (gpu_resumed) undo(m_cuda_collector, &QVPDataCollectorBase::suspend_profiling, "GPU suspend");
  if (m_writer->recording()) {
    guarded("writer", [&] { return is_children ? m_writer->stop() : m_writer->suspend(); });
  }
  m_active = false;
  m_suspended = !is_children;
  return s;
}

void QVProf::make_child_idle() {
  m_active = false;
  m_suspended = false;
  // One switch for every producer: the annotator, instrumented libraries
  // and collectors alike. What they would append is counted as dropped.
  set_producers_accepting(false);
}

void QVProf::prepare_fork() {
  fork_suspend = true;
  m_fork_paused = false;
  const bool configured = is_configured();
  // Collectors first: their threads may append records, so they are paused
  // before any record helper is locked.
  Status s;
  bool collectors_paused = true;
  if (m_active) {
    if (m_cuda_collector != nullptr) {
      s = guarded("GPU suspend", [&] { return m_cuda_collector->suspend_profiling(); });
    }
    if (s.ok() && m_perf_collector != nullptr) {
      s = guarded("CPU suspend", [&] { return m_perf_collector->suspend_profiling(); });
      if (!s.ok()) undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    }
    collectors_paused = s.ok();
  }
  // No producer may hold a helper's or a queue's lock while fork copies the
  // process: all are taken here, helpers first (the lock order of every
  // producer), and released in both processes after the fork. The helpers
  // are locked while the writer still runs, so a producer that waits for a
  // free buffer gets one instead of waiting for a writer that is gone.
  if (configured) {
    m_fork_helpers = helpers();
    for (const auto& h : m_fork_helpers) h->lock_for_fork();
  }
  if (m_active && collectors_paused) {
    // The writer thread never takes a helper's lock: it can be ended now.
    s = guarded("writer suspend", [&] { return m_writer->suspend(); });
    if (!s.ok() && m_writer->recording()) {
      undo(m_perf_collector, &QVPDataCollectorBase::resume_profiling, "CPU resume");
      undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    }
  }
  LOG_IF_FAILED(ERROR, s, "Suspending profiling failed!");
  // Paused when the writer's thread has ended, also when closing its file
  // failed: the post-fork handlers then continue or restart the trace.
  m_fork_paused = m_active && collectors_paused && !m_writer->recording();
  if (configured) {
    m_to_fill->lock_for_fork();
    m_to_write->lock_for_fork();
    m_fork_locked = true;
  }
}

void QVProf::release_fork_locks() {
  if (!m_fork_locked) return;
  m_to_write->unlock_after_fork();
  m_to_fill->unlock_after_fork();
  for (auto it = m_fork_helpers.rbegin(); it != m_fork_helpers.rend(); ++it) {
    (*it)->unlock_after_fork();
  }
  m_fork_helpers.clear();
  m_fork_locked = false;
}

void QVProf::after_fork_parent() {
  release_fork_locks();
  Status s = resume(false);
  LOG_IF_FAILED(ERROR, s, "Resuming profiling for parent failed!");
  m_fork_paused = false;
  fork_suspend = false;
}

void QVProf::after_fork_child() {
  // Threads of the parent do not exist here: no entry-point call is running.
  reset_calls_in_child();
  QVPAnnotator::refresh_ids_after_fork();
  release_fork_locks();
  // The collectors learn first that their threads are gone, before anything
  // decides between following the fork and idling.
  for (QVPDataCollectorBase* c : collectors()) {
    try {
      c->after_fork_in_child();
    } catch (...) {
    }
  }
  const bool parent_active = m_active;
  if (is_configured()) {
    // The records buffered before the fork are the parent's; it writes them.
    recycle_all(m_to_write, m_to_fill);
    for (const auto& h : helpers()) h->reset_in_child();
    // No buffer of this process holds records now: their pages, shared
    // with the parent, are given back.
    m_to_fill->release_free_pages();
    // The helpers' counters start again at 0 in the child.
    mark_drops();
    // A suspended trace is the parent's file, never continued here.
    m_suspended = false;
    if (m_active && !m_fork_paused) {
      // The writer's thread could not be paused: its object describes a
      // thread that exists only in the parent.
      m_writer_unusable = true;
      m_active = false;
      // No writer thread runs here: producers must not wait for one.
      m_to_write->set_consumer_running(false);
    }
  }
  Status s = resume(true);
  LOG_IF_FAILED(ERROR, s, "Resuming profiling for children failed!");
  // A child that follows the fork of an inactive parent is configured and
  // inactive like its parent: annotations collect in its buffers until it
  // starts. Every other child that does not record stays quiet.
  if (!m_active && (!m_activate_in_children || parent_active)) make_child_idle();
  // This thread is the child's first thread. When it ends without exiting
  // the process (it was not the parent's main thread, or it calls
  // pthread_exit) while threads it started run on, the process would stay
  // alive for the profiler's threads alone once they run. Watch for its
  // end.
  watch_thread_end(this);
  m_fork_paused = false;
  fork_suspend = false;
}
}  // namespace qvprofiler

using qvprofiler::QVProf;

// The fork handlers are called from the C library's fork: nothing may be
// thrown through them. A failure there (memory exhausted) loses at most one
// fork's pause.
extern "C" void atfork_prep() { qvprofiler::fork_prepare(0); }

extern "C" void atfork_parent() {
  if (--qvprofiler::t_fork_depth > 0) return;
  if (!qvprofiler::t_fork_locked) return;
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->after_fork_parent();
  } catch (...) {
  }
  qvprofiler::unlock_registration_after_fork();
  qvprofiler::unlock_control();
}

extern "C" void atfork_children() {
  if (--qvprofiler::t_fork_depth > 0) return;
  qvprofiler::reset_thread_watch_in_child();
  if (!qvprofiler::t_fork_locked) {
    qvprofiler::make_child_inert();
    return;
  }
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->after_fork_child();
  } catch (...) {
  }
  qvprofiler::unlock_registration_after_fork();
  qvprofiler::unlock_control();
}
