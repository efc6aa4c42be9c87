#include "qvprof/qvpfork.h"

#include <pthread.h>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/qvpthreadwatch.h"
#include "qvprof/utils/logging.h"

bool fork_suspend = false;

namespace qvprofiler {

std::atomic<QVProf*> g_profiler{nullptr};

pthread_mutex_t g_control_mutex = PTHREAD_MUTEX_INITIALIZER;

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
  if (m_active) {
    // This thread is the child's only application thread. When it ends
    // without exiting the process (it was not the parent's main thread, or
    // it calls pthread_exit), the process would stay alive for the
    // profiler's threads alone. Watch for its end.
    watch_forking_thread(this);
  } else {
    // A watch this thread carried over from the parent is not this
    // process's: it records nothing.
    watch_forking_thread(nullptr);
  }
  m_fork_paused = false;
  fork_suspend = false;
}
}  // namespace qvprofiler

using qvprofiler::QVProf;

// The fork handlers and the entry points are called from C code (the C
// library's fork, instrumented libraries): nothing may be thrown through
// them. A failure there (memory exhausted) loses at most one annotation or
// one fork's pause.
extern "C" void atfork_prep() {
  pthread_mutex_lock(&qvprofiler::g_control_mutex);
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->prepare_fork();
  } catch (...) {
  }
}

extern "C" void atfork_parent() {
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->after_fork_parent();
  } catch (...) {
  }
  pthread_mutex_unlock(&qvprofiler::g_control_mutex);
}

extern "C" void atfork_children() {
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->after_fork_child();
  } catch (...) {
  }
  pthread_mutex_unlock(&qvprofiler::g_control_mutex);
}
