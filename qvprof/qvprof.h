// The process-wide profiler: configuration, the parts it owns, profiling
// control, fork handling and destruction at process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/qvpannotator.h"
#include "qvprof/qvpexport.h"
#include "qvprof/qvpfork.h"
#include "qvprof/qvpidleflush.h"
#include "qvprof/qvpregistry.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"
#include "qvprof/utils/qvpmetadata.h"

namespace qvprofiler {

class QVPFileWriter;

// Fixed output pattern under the hosted training service.
extern const char* const kHostedOutputPattern;

class QVProf : private ForkFollower {
 public:
  // The one profiler of the process, created on first use. At process exit
  // it completes the trace and frees its parts (shut_down_at_exit); the
  // object itself is never destroyed (see there).
  static QVProf& instance();

  QVProf(const QVProf&) = delete;
  QVProf& operator=(const QVProf&) = delete;
  QVProf(QVProf&&) = delete;
  QVProf& operator=(QVProf&&) = delete;

  // Safe to ask from any thread, also while another thread configures.
  bool is_configured() const { return m_configured.load(std::memory_order_acquire); }
  // One-time set-up from the "QVPROF" section and the environment, then the
  // collectors' own sections ("CUDA", then "PERF"). Any failure (invalid
  // sizes, a pool too small for its record helpers, a collector refusing
  // its section) is returned with nothing created or kept, so a later
  // configure can succeed.
  //
  // The control operations (configure, start, stop, suspend, resume) run
  // one at a time as transitions of the controller's gate (qvpcontrol.h).
  // A fork never waits for one, nor one for a fork: the child of a fork
  // that met one half done is inert. They may be called from any thread;
  // no lock is held while they call into the writer, the collectors or
  // outside libraries.
  Status configure(SectionedConfig config);

  Status start_profiling();
  // Completes the trace, whether profiling is active or suspended.
  Status stop_profiling();
  Status suspend_profiling();
  // Continues a suspended trace.
  Status resume_profiling();
  // After a fork: the parent has nothing to resume (nothing is paused for a
  // fork); in the child, once the pipeline was rebuilt, starts the child's
  // own trace (writer, then the GPU and CPU collectors' resume).
  Status resume(bool is_children);

  // Annotation operations, the one way every entry point (the bindings,
  // the instrumentation table) records. Before configure nothing is
  // recorded; a begin still takes the next correlation id, so ids stay
  // unique. In an inert forked child (qvpcontrol.h) nothing of the
  // profiler is touched: the annotation is dropped and counted.
  uint64_t annotate_begin(const std::string& tag) {
    return annotate_begin(tag.data(), tag.size());
  }
  uint64_t annotate_begin(const char* tag, uint64_t tag_len) {
    if (process_inert()) {
      note_inert_drop();
      return QVPAnnotator::counter().fetch_add(1);
    }
    QVPAnnotator* a = annotator();
    if (a == nullptr) return QVPAnnotator::counter().fetch_add(1);
    return a->annotate_begin(tag, tag_len);
  }
  void annotate_end(uint64_t corr_id) {
    if (process_inert()) {
      note_inert_drop();
      return;
    }
    if (QVPAnnotator* a = annotator()) a->annotate_end(corr_id);
  }
  void annotate_marker(const char* tag, uint64_t tag_len) {
    if (process_inert()) {
      note_inert_drop();
      return;
    }
    if (QVPAnnotator* a = annotator()) a->annotate_marker(tag, tag_len);
  }

  // Offers the instrumentation table to the loaded libraries / gives each
  // its own default table back.
  Status enable_hooks();
  Status disable_hooks();

  // Run when a watched application thread ends (the thread that made a
  // control call or created the profiler, a forked child's forking thread;
  // see qvpthreadwatch.h): once no application thread is left, now or when
  // the last one still running ends, completes the trace and ends the
  // profiler's threads, so the process exits as it would without them.
  void watched_thread_ended();
  // Completes the trace and stops the collectors when the process's last
  // application thread is ending.
  void end_with_last_thread();

  // State, for the bindings and the tests.
  bool is_active() const { return m_active; }
  bool is_suspended() const { return m_suspended; }
  const std::string& output_pattern() const { return m_filename; }
  uint32_t bucket_count() const { return m_bucket_count; }
  uint32_t bucket_size() const { return m_bucket_size; }
  uint32_t compression() const { return m_compression; }
  bool follows_forks() const { return m_activate_in_children; }
  const JobMetadata& metadata() const { return m_metadata; }
  QVPAnnotator* annotator() const { return m_annotator.load(std::memory_order_acquire); }
  QVPFileWriter* writer() const { return m_writer; }
  QVPQueue<QVPBuffer>* fill_queue() const { return m_to_fill; }
  QVPQueue<QVPBuffer>* write_queue() const { return m_to_write; }
  // The current trace file's name ("" when none).
  std::string trace_filename() const;
  // Records dropped by the record helpers that exist now (the annotator's
  // and every collector's), since configure or, in a forked child, the fork.
  uint64_t dropped_records() const;
  QVPDataCollectorBase* cuda_collector() const { return m_cuda_collector; }
  QVPDataCollectorBase* perf_collector() const { return m_perf_collector; }

  // Test seams: installs collectors (owned from then on) on a configured
  // profiler, in place of the ones configure would create; sets the
  // environment the parts made by a later configure use.
  void set_collectors_for_testing(QVPDataCollectorBase* cuda, QVPDataCollectorBase* perf);
  void set_env_for_testing(Env* env) { m_env = env; }
  // How long the exit-time stop waits for a control operation or a fork of
  // another thread (60 s unless changed).
  static void set_exit_wait_for_testing(int seconds);

 private:
  QVProf();
  // Never destroyed: where the exit-time stop leaves the parts alone, a
  // thread may still read any member (see shut_down_at_exit).
  ~QVProf() = delete;

  // Makes the profiler and registers its exit-time stop.
  static QVProf* make_instance();
  // Run at process exit, where a function-local static's destructor would
  // run. Completes the trace, stops the collectors and frees the parts. It
  // leaves them alone, and returns at once, where a thread may still use
  // them: in an inert child (a copy caught half changed), when exit() is
  // called inside a control operation of the exiting thread (a signal
  // handler), and when a control operation of another thread does not end
  // in time. Threads then still running (writer, CPU workers, GPU rotator
  // and limiter, idle flush, the thread inside the control operation) read
  // the parts and this object's members until the process ends: the parts
  // are kept, and the members, the idle flusher among them, are never
  // destroyed.
  static void shut_down_at_exit();
  void shut_down();

  // The control operations' bodies, each run as one transition.
  Status configure_locked(SectionedConfig config);
  Status start_locked();
  Status stop_locked();
  Status suspend_locked();
  Status resume_locked();
  // Runs one control operation's body as a transition; refused once the
  // process exits or when this process may not drive the profiler. With threads_may_start, a
  // successful operation also starts the last-thread watch where needed.
  template <typename Body>
  Status control_call(Body body, bool threads_may_start);

  using HelperList = std::vector<std::shared_ptr<QVPBufferRecordHelper>>;
  // The distinct record helpers of the annotator and the collectors.
  HelperList helpers() const;
  // Remembers every helper's dropped-record count as the start of a trace.
  void mark_drops();
  // Each helper's dropped-record count, with a weak handle to the helper.
  using DropCounts = std::vector<std::pair<std::weak_ptr<QVPBufferRecordHelper>, uint64_t>>;
  DropCounts drop_counts() const;
  // Records dropped since mark_drops by the helpers that exist now and by
  // those counted in `before` (a collector may have let go of some since;
  // their counts in `before` stand for them).
  uint64_t dropped_since_start(const DropCounts& before) const;
  // Turns every producer on or off through the helpers' quiet switch.
  void set_producers_accepting(bool on);
  // Completes the trace when one is open and stops every collector, inside
  // a transition (at exit, and when the last thread ends).
  void stop_all_locked(const char* stop_failure, const char* when);
  // In a forked child whose trace just started or resumed: starts the idle
  // flush (qvpidleflush.h). Elsewhere nothing.
  void start_idle_flush();
  // Stops whatever start_profiling had started, in reverse order.
  void roll_back_start(bool gpu_started);
  // The fork handlers' work in the child (see qvpfork.h): rebuilds the
  // pipeline, then follows the fork, idles or stays unconfigured.
  void after_fork_in_child(const ForkSnapshot& snapshot) override;
  // In a forked child: makes the queues, the record helpers, the writer
  // and the collectors anew from what the parent's threads left.
  void rebuild_in_child();
  void destroy_parts(bool producers_quiet);
  // The collectors in the order the core drives them: GPU, then CPU.
  std::vector<QVPDataCollectorBase*> collectors() const;

  QVPDataCollectorBase* m_cuda_collector = nullptr;
  QVPDataCollectorBase* m_perf_collector = nullptr;
  // Read outside transitions by the annotation entry points.
  std::atomic<QVPAnnotator*> m_annotator{nullptr};
  QVPFileWriter* m_writer = nullptr;
  QVPQueue<QVPBuffer>* m_to_fill = nullptr;
  QVPQueue<QVPBuffer>* m_to_write = nullptr;
  std::string m_filename;
  JobMetadata m_metadata;
  uint32_t m_bucket_count;
  uint32_t m_bucket_size;
  uint32_t m_compression;
  bool m_active;
  bool m_activate_in_children;
  // Set last by a successful configure, once every part exists.
  std::atomic<bool> m_configured{false};

  // A trace was started and suspended (not stopped): it can be resumed or
  // stopped, and stop completes it.
  bool m_suspended = false;
  // Runs while a forked child records.
  QVPIdleFlusher m_idle_flusher;
  // Each helper's dropped-record count when profiling last started.
  DropCounts m_drop_marks;
  Env* m_env = Env::Default();
};

// The live profiler, for the C entry points and the last-thread watch: set
// by the constructor, cleared first thing by the exit-time stop.
extern std::atomic<QVProf*> g_profiler;

}  // namespace qvprofiler
