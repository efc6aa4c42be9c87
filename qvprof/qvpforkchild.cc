// The profiler in a forked child: the pipeline the parent's threads may
// have been using at the fork is made anew, then the child follows the
// fork with a trace of its own, or idles. See qvpfork.h for the protocol.
#include <unistd.h>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/qvprof.h"
#include "qvprof/qvpthreadwatch.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

void QVProf::rebuild_in_child() {
  // The writer's and the collectors' threads exist only in the parent: they
  // are forgotten first, before anything they used is made anew.
  m_writer->forget_in_child();
  m_idle_flusher.forget_in_child();
  m_writer->set_checkpoint_when_idle(true);
  for (QVPDataCollectorBase* c : collectors()) {
    try {
      c->after_fork_in_child();
    } catch (...) {
    }
  }
  // The records buffered before the fork are the parent's, which writes
  // them: every pool buffer is free again here, nothing waits to be
  // written, and no helper holds a buffer.
  m_to_fill->rebuild_in_child([](QVPBuffer* b) { b->num_bytes = 0; });
  m_to_write->rebuild_in_child([](QVPBuffer*) {});
  for (const auto& h : helpers()) h->rebuild_in_child();
  // No buffer of this process holds records now: their pages, shared with
  // the parent, are given back.
  m_to_fill->release_free_pages();
  // The helpers' counters start again at 0 in the child.
  mark_drops();
}

void QVProf::after_fork_in_child(const ForkSnapshot&) {
  // Threads of the parent do not exist here: no entry-point call is running.
  reset_calls_in_child();
  QVPAnnotator::refresh_ids_after_fork();
  // This thread is the child's first thread. When it ends without exiting
  // the process while threads it started run on, the process would stay
  // alive for the profiler's threads alone: its end is watched.
  watch_thread_end(this);
  if (!is_configured()) return;
  rebuild_in_child();
  const bool parent_active = m_active;
  // A suspended trace is the parent's file, never continued here.
  m_suspended = false;
  m_active = false;
  if (parent_active && m_activate_in_children) {
    Status s = resume(true);
    LOG_IF_FAILED(ERROR, s, "Resuming profiling for children failed!");
  }
  // A child that follows the fork of an inactive parent is configured and
  // inactive like its parent: annotations collect in its buffers until it
  // starts. Every other child that does not record stays quiet: what its
  // producers would append is counted as dropped, until it starts.
  if (!m_active && (!m_activate_in_children || parent_active)) set_producers_accepting(false);
}

Status QVProf::resume(bool is_children) {
  // Nothing is paused for a fork: the parent's trace runs on.
  if (!is_children || !is_configured()) return Status::OK();
  // The child's trace file is created with its first bucket (a child that
  // execs or _exits first leaves none).
  Status s = guarded("writer start", [&] {
    return m_writer->start(m_filename, QVPFileWriter::FileCreation::kAtFirstBucket);
  });
  bool gpu_resumed = false;
  if (s.ok() && m_cuda_collector != nullptr) {
    s = guarded("GPU resume", [&] { return m_cuda_collector->resume_profiling(); });
    gpu_resumed = s.ok();
  }
  if (s.ok() && m_perf_collector != nullptr) {
    s = guarded("CPU resume", [&] { return m_perf_collector->resume_profiling(); });
  }
  if (s.ok()) {
    mark_drops();
    m_active = true;
    start_idle_flush();
    return s;
  }
  // Undone: the child is left without a trace.
  if (gpu_resumed) undo(m_cuda_collector, &QVPDataCollectorBase::suspend_profiling, "GPU suspend");
  if (m_writer->recording()) guarded("writer stop", [&] { return m_writer->stop(); });
  m_active = false;
  return s;
}

}  // namespace qvprofiler
