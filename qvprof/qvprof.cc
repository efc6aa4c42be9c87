#include "qvprof/qvprof.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/utils.h"

bool fork_suspend = false;

namespace qvprofiler {

const char* const kHostedOutputPattern = "/opt/ml/output/profiler/framework/qvprofiler_%h_%p_%t";

namespace {

// The live profiler, for the C entry points and the fork handlers: set by
// the constructor, cleared first thing by the destructor.
std::atomic<QVProf*> g_profiler{nullptr};
// Marks one entry-point call and loads the live profiler after the mark:
// either the call sees no profiler, or the destructor waits for the call.
class EntryCall {
 public:
  EntryCall() {
    QVProf* p = g_profiler.load();
    profiler_ = (p != nullptr && p->annotator() != nullptr) ? p : nullptr;
  }
  QVProf* profiler() const { return profiler_; }

 private:
  QVPCallScope scope_;  // constructed first
  QVProf* profiler_;
};

// Runs one operation of a part, turning an exception into a FAILURE status:
// the profiler's operations report failures, they never throw.
template <typename F>
Status guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Status(error::FAILURE, std::string(what) + " failed: " + e.what());
  } catch (...) {
    return Status(error::FAILURE, std::string(what) + " failed");
  }
}

// Undoes one step of a failed transition; a failure here is only logged.
void undo(QVPDataCollectorBase* c, Status (QVPDataCollectorBase::*op)(), const char* what) {
  if (c == nullptr) return;
  Status s = guarded(what, [&] { return (c->*op)(); });
  LOG_IF_FAILED(ERROR, s, what << " failed while undoing a failed transition!");
}

bool env_is_set(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0';
}

// Settings as read from the configuration and the environment, with the
// name of the source of each number for error messages.
struct CoreSettings {
  uint64_t bucket_count;
  const char* bucket_count_src = "BucketCount";
  uint64_t bucket_size_mb;
  const char* bucket_size_src = "BucketSizeMB";
  uint64_t compression;
  const char* compression_src = "Compression";
  bool fork_follow;
  std::string filename;
  bool cuda = false;
  bool perf = false;
  bool shared_buffers = false;
  bool shared_annotations = true;
};

constexpr uint64_t kMaxBucketCount = 2147483647;  // handed on as a signed count
constexpr uint64_t kMaxBucketSizeMB = 4095;       // bytes must fit 32 bits

Status invalid(const char* setting, uint64_t value, const char* rule) {
  return Status(error::INVALID_ARGUMENT,
                std::string("Invalid ") + setting + " " + std::to_string(value) + ": " + rule);
}

Status validate(const CoreSettings& s) {
  if (s.bucket_count == 0 || s.bucket_count > kMaxBucketCount) {
    return invalid(s.bucket_count_src, s.bucket_count,
                   "the number of record buffers must be between 1 and 2147483647");
  }
  if (s.bucket_size_mb == 0 || s.bucket_size_mb > kMaxBucketSizeMB) {
    return invalid(s.bucket_size_src, s.bucket_size_mb,
                   "the record buffer size must be between 1 and 4095 MB");
  }
  if (s.compression > std::numeric_limits<uint32_t>::max() || s.compression % 1000000 > 9) {
    return invalid(s.compression_src, s.compression,
                   "the compression level (setting modulo 1000000) must be between 0 and 9");
  }
  return Status::OK();
}

}  // namespace

QVProf& QVProf::instance() {
  static QVProf profiler;
  return profiler;
}

QVProf::QVProf()
    : m_filename("qvprofiler_%h_%p_%t"),
      m_bucket_count(32),
      m_bucket_size(64),
      m_compression(1000001),
      m_active(false),
      m_activate_in_children(false) {
  const int rc = pthread_atfork(atfork_prep, atfork_parent, atfork_children);
  if (rc != 0) {
    LOG(WARNING) << "Registering fork handlers failed! error was " << rc
                 << " strerror= " << strerror(rc);
  }
  m_metadata = resolve_metadata();
  init_call_guard();
  g_profiler.store(this, std::memory_order_release);
}

QVProf::~QVProf() {
  try {
    // From here on the entry points and fork handlers do nothing.
    g_profiler.store(nullptr);
    const bool quiet = wait_for_calls(std::chrono::milliseconds(2000));
    if ((m_active || m_suspended) && !m_writer_unusable) {
      Status s = stop_profiling();
      LOG_IF_FAILED(ERROR, s, "Stopping Failed!");
    }
    destroy_parts(quiet);
  } catch (...) {
    // Process exit must go on whatever happened here.
  }
}

void QVProf::destroy_parts(bool producers_quiet) {
  // While an entry-point call is still running (a library thread stuck in
  // it), the annotator, the helpers and the queues it uses are left alone.
  if (producers_quiet) {
    delete m_annotator;
    m_annotator = nullptr;
  }
  delete m_cuda_collector;
  m_cuda_collector = nullptr;
  delete m_perf_collector;
  m_perf_collector = nullptr;
  // A writer whose thread belonged to the parent process is never touched.
  if (!m_writer_unusable) delete m_writer;
  m_writer = nullptr;
  if (producers_quiet) {
    delete m_to_write;
    m_to_write = nullptr;
    delete m_to_fill;
    m_to_fill = nullptr;
  }
}

Status QVProf::configure(SectionedConfig config) {
  if (m_writer != nullptr) return Status(error::FAILED_PRECONDITION, "Already configured!");

  CoreSettings s;
  s.bucket_count = m_bucket_count;
  s.bucket_size_mb = m_bucket_size;
  s.compression = m_compression;
  s.fork_follow = m_activate_in_children;
  s.filename = m_filename;

  auto section = config.find("QVPROF");
  if (section != config.end()) {
    const ConfigMap& c = section->second;
    s.bucket_count = key_value_as<uint64_t>(c, "BucketCount", s.bucket_count);
    s.bucket_size_mb = key_value_as<uint64_t>(c, "BucketSizeMB", s.bucket_size_mb);
    s.compression = key_value_as<uint64_t>(c, "Compression", s.compression);
    s.cuda = key_value_as<bool>(c, "EnableCuda", false);
    s.perf = key_value_as<bool>(c, "EnablePerf", false);
    s.shared_buffers = key_value_as<bool>(c, "SharedBuffers", false);
    s.shared_annotations = key_value_as<bool>(c, "SharedAnnotations", true);
    s.fork_follow = key_value_as<bool>(c, "EnableForkFollow", s.fork_follow);
    if (getenv("QV_CURRENT_HOST") != nullptr) {
      LOG(WARNING) << "Setting output file in Quivane environment is not allowed!";
      s.filename = kHostedOutputPattern;
    } else {
      s.filename = key_value_as<std::string>(c, "RecordFile", s.filename);
    }
  }

  if (env_is_set("QVP_BUCKET_COUNT")) s.bucket_count_src = "QVP_BUCKET_COUNT";
  s.bucket_count = get_env_value_as<uint64_t>("QVP_BUCKET_COUNT", s.bucket_count);
  if (env_is_set("QVP_BUCKET_SIZE_MB")) s.bucket_size_src = "QVP_BUCKET_SIZE_MB";
  s.bucket_size_mb = get_env_value_as<uint64_t>("QVP_BUCKET_SIZE_MB", s.bucket_size_mb);
  s.fork_follow = get_env_value_as<bool>("QVP_ENABLE_FORK_FOLLOW", s.fork_follow);
  if (env_is_set("QVP_BUCKET_COMPRESSION")) s.compression_src = "QVP_BUCKET_COMPRESSION";
  s.compression = get_env_value_as<uint64_t>("QVP_BUCKET_COMPRESSION", s.compression);
  s.filename = get_env_value_as<std::string>("QVP_OUTPUT_FILE_NAME", s.filename);

  // Nothing is created and no setting kept unless every size is usable, so
  // configure can be called again with good settings.
  Status valid = validate(s);
  if (!valid.ok()) return valid;
  const uint32_t count = static_cast<uint32_t>(s.bucket_count);
  const uint32_t size_bytes = static_cast<uint32_t>(s.bucket_size_mb << 20);

  QVPQueue<QVPBuffer>* to_fill = nullptr;
  QVPQueue<QVPBuffer>* to_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> shared_helper;
  QVPAnnotator* annotator = nullptr;
  QVPFileWriter* writer = nullptr;
  try {
    to_fill = new QVPQueue<QVPBuffer>(static_cast<int>(count), size_bytes);
    if (to_fill->storage() == nullptr) {
      delete to_fill;
      return Status(error::INSUFFICIENT_RESOURCES, "Cannot allocate " + std::to_string(count) +
                                                       " record buffers of " +
                                                       std::to_string(s.bucket_size_mb) + " MB");
    }
    to_write = new QVPQueue<QVPBuffer>();

    m_bucket_count = count;
    m_bucket_size = size_bytes;
    m_compression = static_cast<uint32_t>(s.compression);
    m_activate_in_children = s.fork_follow;
    m_filename = s.filename;

    const bool shared = s.shared_buffers || s.shared_annotations;
    if (shared) shared_helper = std::make_shared<QVPBufferRecordHelper>(to_fill, to_write);
    // The collectors come with their own subsystems; until then a request
    // for one is reported and profiling goes on without it.
    if (s.perf) {
      LOG(WARNING) << "CPU capture requested, but the PERFCollector is not available yet;"
                      " going on without CPU capture";
    }
    if (s.cuda) {
      LOG(WARNING) << "CUDA capture requested, but the CUDACollector is not available yet;"
                      " going on without GPU capture";
    }
    annotator = shared ? new QVPAnnotator("SharedAnnotator", shared_helper)
                       : new QVPAnnotator("Annotator", to_fill, to_write);
    writer = new QVPFileWriter(to_fill, to_write, m_metadata, m_compression);
  } catch (const std::exception& e) {
    delete annotator;
    shared_helper.reset();
    delete to_write;
    delete to_fill;
    return Status(error::FAILURE, std::string("Configuration failed: ") + e.what());
  }
  m_to_fill = to_fill;
  m_to_write = to_write;
  m_annotator = annotator;
  m_writer = writer;  // configured from here on

  if (m_cuda_collector != nullptr) {
    auto it = config.find("CUDA");
    Status st = guarded("CUDA configuration", [&] {
      return m_cuda_collector->configure(it == config.end() ? ConfigMap() : it->second);
    });
    if (!st.ok()) return st;
  }
  if (m_perf_collector != nullptr) {
    auto it = config.find("PERF");
    Status st = guarded("PERF configuration", [&] {
      return m_perf_collector->configure(it == config.end() ? ConfigMap() : it->second);
    });
    if (!st.ok()) return st;
  }
  VLOG(1) << "Profiler configured: " << m_bucket_count << " buffers of " << m_bucket_size
          << " bytes, compression " << m_compression << ", output pattern " << m_filename
          << ", follow forks " << m_activate_in_children << ", annotator " << m_annotator->name();
  return Status::OK();
}

std::vector<QVPBufferRecordHelper*> QVProf::helpers() const {
  std::vector<QVPBufferRecordHelper*> out;
  auto add = [&out](QVPBufferRecordHelper* h) {
    if (h == nullptr) return;
    for (auto* seen : out) {
      if (seen == h) return;
    }
    out.push_back(h);
  };
  if (m_annotator != nullptr) add(m_annotator->helper().get());
  if (m_cuda_collector != nullptr) add(m_cuda_collector->helper().get());
  if (m_perf_collector != nullptr) add(m_perf_collector->helper().get());
  return out;
}

uint64_t QVProf::dropped_records() const {
  uint64_t n = 0;
  for (auto* h : helpers()) n += h->dropped_records();
  return n;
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

Status QVProf::start_profiling() {
  if (m_writer == nullptr) {
    return Status(error::FAILURE, "Profiler is not configured. Call configure(...) first");
  }
  if (m_active) return Status(error::FAILED_PRECONDITION, "Profiling is still running");
  if (m_suspended) {
    // A start after a suspend records a new trace: the suspended one is
    // completed first, so its file is never left unfinished.
    Status s = stop_profiling();
    if (!s.ok()) return s;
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
  m_annotator->set_enabled(true);
  m_dropped_at_start = dropped_records();
  m_active = true;
  return Status::OK();
}

Status QVProf::stop_profiling() {
  if (!m_active && !m_suspended) return Status(error::FAILED_PRECONDITION, "Profiling not running");
  if (m_cuda_collector != nullptr) {
    Status s = guarded("GPU stop", [&] { return m_cuda_collector->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping cuda capture failed!");
  }
  if (m_perf_collector != nullptr) {
    Status s = guarded("CPU stop", [&] { return m_perf_collector->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping perf capture failed!");
  }
  if (m_annotator != nullptr) {
    LOG_IF_FAILED(INFO, m_annotator->flush(), "Annotator flush failed!");
  }
  LOG_IF_FAILED(INFO, disable_hooks(), "Can't find libraries with annotations");
  // The writer completes an active or a suspended file alike.
  Status s = guarded("writer stop", [&] { return m_writer->stop(); });
  if (!s.ok() && m_writer->recording()) return s;  // still recording: stays active
  const uint64_t dropped = dropped_records() - m_dropped_at_start;
  if (dropped != 0) {
    LOG(WARNING) << dropped
                 << " records were dropped since profiling started because no free"
                    " record buffer could be had";
  }
  // The writer's thread has ended and the file is closed: the trace is over
  // even when the writer reports a failure (lost buckets), which is returned.
  m_active = false;
  m_suspended = false;
  return s;
}

Status QVProf::suspend_profiling() {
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
  s = guarded("writer suspend", [&] { return m_writer->suspend(); });
  if (!s.ok()) {
    undo(m_perf_collector, &QVPDataCollectorBase::resume_profiling, "CPU resume");
    undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    return s;
  }
  if (!fork_suspend) {
    m_active = false;
    m_suspended = true;
  }
  return Status::OK();
}

Status QVProf::resume_profiling() {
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
  return Status::OK();
}

Status QVProf::resume(bool is_children) {
  if (!m_fork_paused) return Status::OK();  // nothing was paused for the fork
  if (is_children && !m_activate_in_children) {
    m_active = false;
    return Status::OK();
  }
  // The child starts a trace file of its own; the parent continues its file.
  Status s = is_children ? guarded("writer start", [&] { return m_writer->start(m_filename); })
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
    if (is_children) m_dropped_at_start = dropped_records();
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
  if (m_annotator != nullptr) m_annotator->set_enabled(false);
}

void QVProf::prepare_fork() {
  fork_suspend = true;
  m_fork_paused = false;
  const bool configured = is_configured();
  // Collectors first: their threads may append records, so they are paused
  // before any record helper is locked.
  Status s;
  if (m_active) {
    if (m_cuda_collector != nullptr) {
      s = guarded("GPU suspend", [&] { return m_cuda_collector->suspend_profiling(); });
    }
    if (s.ok() && m_perf_collector != nullptr) {
      s = guarded("CPU suspend", [&] { return m_perf_collector->suspend_profiling(); });
      if (!s.ok()) undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    }
  }
  // No producer may hold a helper's or a queue's lock while fork copies the
  // process: all are taken here, helpers first (the lock order of every
  // producer), and released in both processes after the fork. The helpers
  // are locked while the writer still runs, so a producer that waits for a
  // free buffer gets one instead of waiting for a writer that is gone.
  if (configured) {
    for (auto* h : helpers()) h->lock_for_fork();
  }
  if (m_active && s.ok()) {
    // The writer thread never takes a helper's lock: it can be ended now.
    s = guarded("writer suspend", [&] { return m_writer->suspend(); });
    if (!s.ok()) {
      undo(m_perf_collector, &QVPDataCollectorBase::resume_profiling, "CPU resume");
      undo(m_cuda_collector, &QVPDataCollectorBase::resume_profiling, "GPU resume");
    }
  }
  LOG_IF_FAILED(ERROR, s, "Suspending profiling failed!");
  m_fork_paused = m_active && s.ok();
  if (configured) {
    m_to_fill->lock_for_fork();
    m_to_write->lock_for_fork();
    m_fork_locked = true;
  }
}

namespace {
void release_fork_locks(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                        const std::vector<QVPBufferRecordHelper*>& helpers) {
  to_write->unlock_after_fork();
  to_fill->unlock_after_fork();
  for (auto it = helpers.rbegin(); it != helpers.rend(); ++it) (*it)->unlock_after_fork();
}
}  // namespace

void QVProf::after_fork_parent() {
  if (m_fork_locked) {
    release_fork_locks(m_to_fill, m_to_write, helpers());
    m_fork_locked = false;
  }
  Status s = resume(false);
  LOG_IF_FAILED(ERROR, s, "Resuming profiling for parent failed!");
  m_fork_paused = false;
  fork_suspend = false;
}

void QVProf::after_fork_child() {
  // Threads of the parent do not exist here: no entry-point call is running.
  reset_calls_in_child();
  QVPAnnotator::refresh_ids_after_fork();
  if (m_fork_locked) {
    release_fork_locks(m_to_fill, m_to_write, helpers());
    m_fork_locked = false;
  }
  if (is_configured()) {
    // The records buffered before the fork are the parent's; it writes them.
    recycle_all(m_to_write, m_to_fill);
    for (auto* h : helpers()) h->reset_in_child();
    // The helpers' counters start again at 0 in the child.
    m_dropped_at_start = 0;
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
  if (!m_active) make_child_idle();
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
}

extern "C" void atfork_children() {
  try {
    if (QVProf* p = qvprofiler::g_profiler.load()) p->after_fork_child();
  } catch (...) {
  }
}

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
