#include "qvprof/qvprof.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/qvpcontrol.h"
#include "qvprof/qvpfork.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvpthreadwatch.h"
#include "qvprof/utils/localtime.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

std::atomic<QVProf*> g_profiler{nullptr};

const char* const kHostedOutputPattern = "/opt/ml/output/profiler/framework/qvprofiler_%h_%p_%t";

namespace {

// Annotations through the table made by a signal handler that interrupted
// an annotation of its own thread: the interrupted one may hold the record
// helper's lock, so they are dropped and counted.
std::atomic<uint64_t> g_nested_drops{0};

// Marks one entry-point call and loads the live profiler after the mark:
// either the call sees no profiler, or the exit-time stop waits for the call.
class EntryCall {
 public:
  EntryCall() {
    QVProf* p = g_profiler.load();
    profiler_ = (p != nullptr && p->annotator() != nullptr) ? p : nullptr;
    // Counted only (a signal handler may not log); stop reports them.
    if (profiler_ != nullptr && scope_.nested()) {
      profiler_ = nullptr;
      g_nested_drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
  QVProf* profiler() const { return profiler_; }

 private:
  QVPCallScope scope_;  // constructed first
  QVProf* profiler_;
};

// How long the exit-time stop waits for a control operation or a fork of
// another thread.
std::atomic<int> g_exit_wait_seconds{60};

}  // namespace

QVProf& QVProf::instance() {
  static QVProf* const profiler = make_instance();
  return *profiler;
}

QVProf* QVProf::make_instance() {
  QVProf* p = new QVProf();
  // Registered once the profiler exists, as a static's destructor would be:
  // it runs before the exit handlers registered earlier.
  atexit(&QVProf::shut_down_at_exit);
  return p;
}

void QVProf::set_exit_wait_for_testing(int seconds) {
  g_exit_wait_seconds.store(seconds, std::memory_order_relaxed);
}

QVProf::QVProf()
    : m_filename("qvprofiler_%h_%p_%t"),
      m_bucket_count(32),
      m_bucket_size(64),
      m_compression(1000001),
      m_active(false),
      m_activate_in_children(false) {
  register_fork_handlers(this);
  m_metadata = resolve_metadata();
  init_call_guard();
  set_producers_open(true);
  g_profiler.store(this, std::memory_order_release);
  watch_thread_end(this);
}

void QVProf::shut_down_at_exit() { instance().shut_down(); }

void QVProf::shut_down() {
  // An inert forked child's profiler is a copy caught in the middle of a
  // transition of its parent: its parts are left alone. (No thread of the
  // profiler runs here: threads do not survive the fork, and an inert
  // process starts none.)
  if (process_inert()) {
    g_profiler.store(nullptr);
    set_fork_follower(nullptr);
    if (inert_drops() != 0) {
      LOG(WARNING) << inert_drops() << " annotations were dropped in this process, which was "
                      "forked while the profiler was changing state";
    }
    return;
  }
  // exit() called inside a control operation of this very thread (from a
  // signal handler that interrupted it): the operation is half done and
  // cannot end, so the parts are left alone to the threads it left running.
  if (transition_held_by_caller()) {
    g_profiler.store(nullptr);
    set_fork_follower(nullptr);
    set_producers_open(false);
    LOG(ERROR) << "The process exits inside a profiler operation of the exiting thread; the "
                  "trace is left as it is";
    return;
  }
  // From here on control calls are refused and children of forks are inert.
  // A control operation or fork of another thread still in progress ends
  // first. One that never ends (a thread stuck in it) leaves the parts
  // alone, to it and the threads running, rather than holding up the
  // process's exit.
  const int wait_seconds = g_exit_wait_seconds.load(std::memory_order_relaxed);
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += wait_seconds;
  if (!enter_exit_transition(until)) {
    g_profiler.store(nullptr);
    set_fork_follower(nullptr);
    LOG(ERROR) << "A profiler operation of another thread did not end within " << wait_seconds
               << " s at exit; the trace is left as it is";
    return;
  }
  try {
    // From here on the entry points and collector callbacks do nothing.
    g_profiler.store(nullptr);
    set_producers_open(false);
    stop_all_locked("Stopping Failed!", "at exit");
    // The writer is freed below.
    m_idle_flusher.give_back_slot();
    // Calls from threads the profiler does not own (annotations through the
    // table, collector callbacks) that began before the profiler was
    // unpublished end before anything they could reach is freed.
    const bool quiet = wait_for_calls(std::chrono::milliseconds(2000));
    destroy_parts(quiet);
  } catch (...) {
    // Process exit must go on whatever happened here.
  }
  set_fork_follower(nullptr);
  end_exit_transition();
}

void QVProf::destroy_parts(bool producers_quiet) {
  // While a producer call is still running (a thread stuck in it), the
  // annotator, the collectors, the helpers and the queues it may use are
  // left alone.
  if (producers_quiet) {
    delete m_annotator.exchange(nullptr);
    delete m_cuda_collector;
    m_cuda_collector = nullptr;
    delete m_perf_collector;
    m_perf_collector = nullptr;
  }
  m_configured.store(false, std::memory_order_release);
  delete m_writer;
  m_writer = nullptr;
  if (producers_quiet) {
    delete m_to_write;
    m_to_write = nullptr;
    delete m_to_fill;
    m_to_fill = nullptr;
  }
}

std::vector<QVPDataCollectorBase*> QVProf::collectors() const {
  std::vector<QVPDataCollectorBase*> out;
  if (m_cuda_collector != nullptr) out.push_back(m_cuda_collector);
  if (m_perf_collector != nullptr) out.push_back(m_perf_collector);
  return out;
}


template <typename Body>
Status QVProf::control_call(Body body, bool threads_may_start) {
  watch_thread_end(this);
  Status s;
  {
    Transition transition;
    if (!transition.entered()) return control_refusal();
    s = body();
  }
  // The profiler's threads run from here on: a process whose first thread
  // ended already needs the watch now.
  if (threads_may_start && s.ok()) watch_if_first_thread_ended();
  return s;
}

Status QVProf::configure(SectionedConfig config) {
  refresh_local_time_offset();
  return control_call([&] { return configure_locked(std::move(config)); }, false);
}

Status QVProf::start_profiling() {
  refresh_local_time_offset();
  return control_call([this] { return start_locked(); }, true);
}

Status QVProf::stop_profiling() {
  return control_call([this] { return stop_locked(); }, false);
}

Status QVProf::suspend_profiling() {
  return control_call([this] { return suspend_locked(); }, false);
}

Status QVProf::resume_profiling() {
  return control_call([this] { return resume_locked(); }, true);
}

void QVProf::stop_all_locked(const char* stop_failure, const char* when) {
  if (m_active || m_suspended) {
    Status s = stop_locked();
    LOG_IF_FAILED(ERROR, s, stop_failure);
  }
  // A stop that failed with the writer still recording left the idle flush
  // running: it reads the collectors, stopped below.
  m_idle_flusher.stop();
  // Every collector is stopped, whatever the profiler's state: its threads
  // end before anything they use is freed. A collector that is stopped
  // already accepts a second stop; in a forked child it forgets threads
  // and kernel or driver state of the parent.
  for (QVPDataCollectorBase* c : collectors()) {
    Status s = guarded("collector stop", [&] { return c->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping " << c->name() << " " << when << " failed!");
  }
}

QVProf::HelperList QVProf::helpers() const {
  HelperList out;
  auto add = [&out](const std::shared_ptr<QVPBufferRecordHelper>& h) {
    if (h == nullptr) return;
    for (const auto& seen : out) {
      if (seen == h) return;
    }
    out.push_back(h);
  };
  if (QVPAnnotator* a = annotator()) add(a->helper());
  for (QVPDataCollectorBase* c : collectors()) {
    for (const auto& h : c->record_helpers()) add(h);
  }
  return out;
}

uint64_t QVProf::dropped_records() const {
  uint64_t n = 0;
  for (const auto& h : helpers()) n += h->dropped_records();
  return n;
}

QVProf::DropCounts QVProf::drop_counts() const {
  DropCounts out;
  for (const auto& h : helpers()) out.emplace_back(h, h->dropped_records());
  return out;
}

void QVProf::mark_drops() { m_drop_marks = drop_counts(); }

namespace {
// Whether a weak handle refers to the helper h. A weak handle keeps the
// helper's control block, so a helper made later never matches one that is
// gone.
bool same_helper(const std::weak_ptr<QVPBufferRecordHelper>& w,
                 const std::shared_ptr<QVPBufferRecordHelper>& h) {
  return !w.owner_before(h) && !h.owner_before(w);
}
}  // namespace

uint64_t QVProf::dropped_since_start(const DropCounts& before) const {
  auto mark_of = [this](const std::weak_ptr<QVPBufferRecordHelper>& w) -> uint64_t {
    for (const auto& m : m_drop_marks) {
      if (!m.first.owner_before(w) && !w.owner_before(m.first)) return m.second;
    }
    return 0;
  };
  uint64_t n = 0;
  const HelperList now = helpers();
  for (const auto& b : before) {
    uint64_t count = b.second;
    if (auto h = b.first.lock()) count = h->dropped_records();
    const uint64_t mark = mark_of(b.first);
    n += count > mark ? count - mark : 0;
  }
  for (const auto& h : now) {
    bool counted = false;
    for (const auto& b : before) counted = counted || same_helper(b.first, h);
    if (counted) continue;
    const uint64_t mark = mark_of(h);
    const uint64_t count = h->dropped_records();
    n += count > mark ? count - mark : 0;
  }
  return n;
}

void QVProf::set_producers_accepting(bool on) {
  for (const auto& h : helpers()) h->set_accepting(on);
}

void QVProf::set_collectors_for_testing(QVPDataCollectorBase* cuda, QVPDataCollectorBase* perf) {
  delete m_cuda_collector;
  delete m_perf_collector;
  m_cuda_collector = cuda;
  m_perf_collector = perf;
}

std::string QVProf::trace_filename() const {
  return m_writer != nullptr ? m_writer->filename() : std::string();
}

Status QVProf::enable_hooks() { return update_tables(&instrumentation_funcs); }

Status QVProf::disable_hooks() { return restore_default_tables(); }

void QVProf::roll_back_start(bool gpu_started) {
  if (gpu_started) undo(m_cuda_collector, &QVPDataCollectorBase::stop_profiling, "GPU stop");
  Status s = guarded("writer stop", [&] { return m_writer->stop(); });
  LOG_IF_FAILED(ERROR, s, "Stopping the file writer after a failed start failed!");
}

Status QVProf::start_locked() {
  if (m_writer == nullptr) {
    return Status(error::FAILURE, "Profiler is not configured. Call configure(...) first");
  }
  if (m_active) return Status(error::FAILED_PRECONDITION, "Profiling is still running");
  if (m_suspended) {
    // A start after a suspend records a new trace: the suspended one is
    // completed first, so its file is never left unfinished.
    Status s = stop_locked();
    if (!s.ok() && (m_active || m_suspended)) return s;
  }
  Status s = guarded("writer start", [&] { return m_writer->start(m_filename); });
  if (!s.ok()) return s;
  if (m_cuda_collector != nullptr) {
    s = guarded("GPU start", [&] { return m_cuda_collector->start_profiling(); });
    if (!s.ok()) {
      roll_back_start(false);
      return s;
    }
  }
  if (m_perf_collector != nullptr) {
    s = guarded("CPU start", [&] { return m_perf_collector->start_profiling(); });
    if (!s.ok()) {
      roll_back_start(true);
      return s;
    }
  }
  LOG_IF_FAILED(INFO, enable_hooks(), "Couldn't find any library with annotations");
  // A forked child that was left idle records again from here on.
  set_producers_accepting(true);
  mark_drops();
  m_active = true;
  start_idle_flush();
  return Status::OK();
}

void QVProf::start_idle_flush() {
  if (!process_is_forked_child()) return;
  QVPFileWriter* writer = m_writer;
  // The flush thread runs only while the collectors capture: it is started
  // after their start or resume, and stopped before their stop and right
  // after their suspend.
  std::vector<QVPDataCollectorBase*> running = collectors();
  auto read_held = [running](std::chrono::steady_clock::time_point deadline) {
    for (QVPDataCollectorBase* c : running) {
      Status s = guarded("collector read", [&] { return c->read_held_records(deadline); });
      LOG_IF_FAILED(WARNING, s, "Reading what " << c->name() << " holds for a write request failed");
    }
  };
  Status s = m_idle_flusher.start(helpers(), [writer] { return writer->written_through(); },
                                  &QVPAnnotator::counter(), read_held);
  LOG_IF_FAILED(WARNING, s,
                "This process's records reach its trace file only when a buffer fills or "
                "profiling stops");
}

Status QVProf::stop_locked() {
  if (!m_active && !m_suspended) return Status(error::FAILED_PRECONDITION, "Profiling not running");
  m_idle_flusher.stop();
  // A collector may let go of helpers it made when it stops; what they had
  // dropped still counts.
  const DropCounts before = drop_counts();
  if (m_cuda_collector != nullptr) {
    Status s = guarded("GPU stop", [&] { return m_cuda_collector->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping cuda capture failed!");
  }
  if (m_perf_collector != nullptr) {
    Status s = guarded("CPU stop", [&] { return m_perf_collector->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping perf capture failed!");
  }
  if (QVPAnnotator* a = annotator()) {
    LOG_IF_FAILED(INFO, a->flush(), "Annotator flush failed!");
  }
  LOG_IF_FAILED(INFO, disable_hooks(), "Can't find libraries with annotations");
  // The writer completes an active or a suspended file alike.
  Status s = guarded("writer stop", [&] { return m_writer->stop(); });
  if (!s.ok() && m_writer->recording()) {  // still recording: stays active
    start_idle_flush();
    return s;
  }
  // What the process held is in its file: an asker waiting for it may count
  // it as written.
  m_idle_flusher.give_back_slot();
  // The writer's thread has ended and the file is closed: the trace is over
  // even when the writer reports a failure (lost buckets), which is returned.
  m_active = false;
  m_suspended = false;
  const uint64_t dropped = dropped_since_start(before);
  std::vector<std::string> losses;
  const uint64_t nested = g_nested_drops.exchange(0);
  if (nested != 0) {
    losses.push_back(std::to_string(nested) +
                     " annotations made from signal handlers inside annotations of the same "
                     "thread were dropped");
  }
  if (dropped != 0) {
    losses.push_back(std::to_string(dropped) +
                     " records were dropped since profiling started because no free"
                     " record buffer could be had");
  }
  for (QVPDataCollectorBase* c : collectors()) {
    std::string lost = c->losses_since_start();
    if (!lost.empty()) losses.push_back(std::move(lost));
  }
  for (const std::string& text : losses) {
    LOG(WARNING) << text;
    // A trace that misses records is not reported as a success.
    s = s.ok() ? Status(error::FAILURE, text) : Status(s.code(), s.message() + "; " + text);
  }
  return s;
}

Status QVProf::suspend_locked() {
  if (!m_active) return Status::OK();
  Status s;
  if (m_cuda_collector != nullptr) {
    s = guarded("GPU suspend", [&] { return m_cuda_collector->suspend_profiling(); });
    if (!s.ok()) return s;
  }
  if (m_perf_collector != nullptr) {
    s = guarded("CPU suspend", [&] { return m_perf_collector->suspend_profiling(); });
    if (!s.ok()) {
      undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
      return s;
    }
  }
  m_idle_flusher.stop();
  s = guarded("writer suspend", [&] { return m_writer->suspend(); });
  if (!s.ok() && m_writer->recording()) {
    start_idle_flush();
    undo(m_perf_collector, &QVPDataCollectorBase::resume_profiling, "CPU resume");
    undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    return s;
  }
  // The writer's thread has ended and its file is closed, also when closing
  // failed (a failed flush to disk): the trace is suspended like the writer,
  // and can be resumed or stopped. The failure is returned all the same.
  // What the process held is in its file: an asker may count it as written.
  m_idle_flusher.give_back_slot();
  m_active = false;
  m_suspended = true;
  return s;
}

Status QVProf::resume_locked() {
  if (m_writer == nullptr) {
    return Status(error::FAILURE, "Profiler is not configured. Call configure(...) first");
  }
  if (m_active) return Status(error::FAILED_PRECONDITION, "Profiling is already active!");
  if (!m_suspended) {
    return Status(error::FAILED_PRECONDITION,
                  "Profiling is not suspended, there is nothing to resume! Call "
                  "start_profiling() to record a new trace");
  }
  Status s = guarded("writer resume", [&] { return m_writer->resume(); });
  if (!s.ok()) return s;
  if (m_cuda_collector != nullptr) {
    s = guarded("GPU resume", [&] { return m_cuda_collector->resume_profiling(); });
    if (!s.ok()) {
      LOG_IF_FAILED(ERROR, guarded("writer suspend", [&] { return m_writer->suspend(); }),
                    "Suspending the file writer again failed!");
      return s;
    }
  }
  if (m_perf_collector != nullptr) {
    s = guarded("CPU resume", [&] { return m_perf_collector->resume_profiling(); });
    if (!s.ok()) {
      undo(m_cuda_collector, &QVPDataCollectorBase::suspend_profiling, "GPU suspend");
      LOG_IF_FAILED(ERROR, guarded("writer suspend", [&] { return m_writer->suspend(); }),
                    "Suspending the file writer again failed!");
      return s;
    }
  }
  m_suspended = false;
  m_active = true;
  start_idle_flush();
  return Status::OK();
}

}  // namespace qvprofiler

using qvprofiler::QVProf;

// The annotation entry points of instrumented libraries. File-local: they
// are reachable only through instrumentation_funcs, so no other library can
// take their place.
static QVPI_AnnotationToken_t ann_begin(const char* msg, uint64_t msg_len) {
  qvprofiler::EntryCall call;
  if (call.profiler() == nullptr) return 0;
  try {
    return call.profiler()->annotate_begin(msg, msg_len);
  } catch (...) {
    return 0;
  }
}

static void ann_end(QVPI_AnnotationToken_t token) {
  qvprofiler::EntryCall call;
  if (call.profiler() == nullptr) return;
  try {
    call.profiler()->annotate_end(token);
  } catch (...) {
  }
}

static void ann_marker(const char* msg, uint64_t msg_len) {
  qvprofiler::EntryCall call;
  if (call.profiler() == nullptr) return;
  try {
    call.profiler()->annotate_marker(msg, msg_len);
  } catch (...) {
  }
}

// Statically initialised: no code runs to fill it, so a library may take its
// address at any time.
QVPIFuncTable_t instrumentation_funcs = {
    0,
    ann_begin,
    ann_end,
    ann_marker,
    {nullptr, reinterpret_cast<QVPINonCallable_fptr*>(&instrumentation_funcs.annotation_start_fptr),
     reinterpret_cast<QVPINonCallable_fptr*>(&instrumentation_funcs.annotation_end_fptr),
     reinterpret_cast<QVPINonCallable_fptr*>(&instrumentation_funcs.annotation_marker_fptr),
     nullptr},
};
