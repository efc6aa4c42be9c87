/*
 * Drives GPU capture: construction builds the activity buffer pool and publishes its queues,
 * geometry and record helper through the atomics CUPTI's callbacks read. start_profiling turns
 * CUPTI on, then starts the buffer rotator and last the time limiter; stop_locked turns CUPTI off,
 * stops the rotator, converts what is still queued and flushes the helper. Control operations run
 * under m_lock and do nothing in a forked child. The destructor clears the atomics, waits a
 * bounded time for running callbacks, and parks whatever one may still use in a list that is never
 * freed.
 */
#include "qvprof/cuda/qvpcudacollector.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "qvprof/cuda/qvpcudathreads.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

// How long the destructor waits for callbacks still running.
constexpr auto kCallbackWait = std::chrono::milliseconds(2000);

// What a destructor could not free because a callback still used it. Never
// freed.
using KeptAlive = std::vector<std::shared_ptr<void>>;
std::atomic<KeptAlive*> g_kept_alive{nullptr};
// Made on first use and never deleted, so what is parked here outlives every collector.
KeptAlive* kept_alive() {
  return made_on_first_use(g_kept_alive, [] { return new KeptAlive(); });
}

}  // namespace

QVPCudaCollector::QVPCudaCollector(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                                   QVPQueue<QVPBuffer>* to_write, const Options& options)
    : QVPDataCollectorBase(name, to_fill, to_write) {
  m_helper = std::make_shared<QVPBufferRecordHelper>(to_fill, to_write, options.env);
  init(options);
}

QVPCudaCollector::QVPCudaCollector(const std::string& name,
                                   std::shared_ptr<QVPBufferRecordHelper> shared_helper,
                                   const Options& options)
    : QVPDataCollectorBase(name, std::move(shared_helper)) {
  init(options);
}

void QVPCudaCollector::init(const Options& options) {
  m_env = options.env;
  qvprofiler::helper.store(m_helper.get());
  // The header the free queue is built with: the capacity as given, and valid_size 0 as in any
  // free buffer.
  QVPCuptiActivityBuffer header{options.activity_buffer_size, 0};
  m_to_send = std::make_unique<ActivityQueue>(kActivityBufferCount, options.activity_buffer_size,
                                              header);
  m_to_parse = std::make_unique<ActivityQueue>();
  // The stride the queue lays its buffers out with.
  m_stride = (sizeof(QVPCuptiActivityBuffer) + options.activity_buffer_size + 7) & ~size_t{7};
  m_pool = std::make_unique<ActivityPool>();
  // Without storage the geometry stays empty, so owner_of matches nothing and bufferCompleted
  // counts every buffer as foreign.
  if (m_to_send->storage() != nullptr) {
    m_pool->base = static_cast<const char*>(m_to_send->storage());
    m_pool->stride = m_stride;
    m_pool->count = kActivityBufferCount;
  }
  g_pool.store(m_pool.get());
  to_send.store(m_to_send.get());
  to_parse.store(m_to_parse.get());
  m_max_capture_duration =
      get_env_value_as<uint64_t>("QVP_CAPTURE_LIMIT_SECONDS", kDefaultCaptureLimitSeconds);
  // Deadlines are signed 64-bit nanoseconds since the epoch; a limit beyond
  // what they can hold means no limit.
  if (m_max_capture_duration > static_cast<uint64_t>(INT64_MAX) / 1000000000ull) {
    m_unlimited = true;
    LOG(INFO) << "QVP_CAPTURE_LIMIT_SECONDS=" << m_max_capture_duration
              << " is beyond any representable deadline: GPU capture has no time limit";
  }
}

QVPCudaCollector::~QVPCudaCollector() {
  std::unique_ptr<std::thread> limiter;
  // In a forked child the collector was forgotten at the fork.
  if (!forked_child()) {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      // Stops only when CUPTI is on, the rotator runs, or completed buffers wait.
      if (m_subscribed || m_buffer_rotator != nullptr || m_to_parse->size() != 0) stop_locked();
    } catch (const std::exception& e) {
      // A record buffer handle could not be allocated; CUPTI is off by now.
      LOG(ERROR) << m_name << ": stopping at exit failed: " << e.what();
    }
    // Taken under m_lock but joined only after the lock is released, as in suspend_profiling.
    limiter = take_time_limiter_locked();
  }
  // From here on callbacks find nothing to work with.
  ActivityQueue* q = m_to_send.get();
  // Each pointer is cleared only if it is still this collector's, so pointers a newer collector
  // published stay in place.
  to_send.compare_exchange_strong(q, nullptr);
  q = m_to_parse.get();
  to_parse.compare_exchange_strong(q, nullptr);
  QVPBufferRecordHelper* h = m_helper.get();
  qvprofiler::helper.compare_exchange_strong(h, nullptr);
  const ActivityPool* p = m_pool.get();
  g_pool.compare_exchange_strong(p, nullptr);
  if (limiter != nullptr) limiter->join();
  // Wakes a bufferRequested blocked in pop_wait, so it can reach its end and be counted out by
  // wait_for_calls.
  m_to_send->wake_waiters();
  if (!forked_child() && !wait_for_calls(kCallbackWait)) {
    // A callback still runs: what it may use stays valid for good.
    LOG(WARNING) << m_name << ": a CUPTI callback is still running; its buffers are kept";
    // Moved into shared pointers held by the kept-alive list, so their memory stays valid for the
    // late callback.
    kept_alive()->push_back(std::shared_ptr<ActivityQueue>(std::move(m_to_send)));
    kept_alive()->push_back(std::shared_ptr<ActivityQueue>(std::move(m_to_parse)));
    kept_alive()->push_back(std::shared_ptr<ActivityPool>(std::move(m_pool)));
    kept_alive()->push_back(m_helper);
  }
}

Status QVPCudaCollector::configure(const ConfigMap& configuration) {
  (void)configuration;
  return Status::OK();
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> QVPCudaCollector::record_helpers() const {
  if (!m_helper) return {};
  return {m_helper};
}

uint32_t QVPCudaCollector::own_helper_count() const { return m_fill != nullptr ? 1 : 0; }

bool QVPCudaCollector::cupti_on() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_subscribed;
}

std::string QVPCudaCollector::losses_since_start() const {
  const uint64_t total = g_refused_total.load();
  const uint64_t mark = m_refused_at_start.load();
  // Counts refusals since the mark start_profiling took: a total of 12 against a mark of 10 gives
  // a text beginning "2"; no new refusals give an empty string.
  if (total <= mark) return std::string();
  return std::to_string(total - mark) +
         " GPU activity buffer requests were refused since profiling started because no free "
         "activity buffer could be had; CUPTI dropped their records";
}

void QVPCudaCollector::convert_queued() {
  // Converts only as many buffers as were queued on entry; buffers completed meanwhile wait for
  // the next pass, and an empty pop ends it early.
  for (size_t n = m_to_parse->size(); n > 0; --n) {
    QVPCuptiActivityBuffer* b = nullptr;
    m_to_parse->pop(&b);
    if (b == nullptr) break;
    convert_buffer(m_api, m_to_send.get(), b);
  }
}

void QVPCudaCollector::stop_locked() {
  // CUPTI goes off before the rotator stops, so buffers completed on the way end in to_parse and
  // are converted below.
  disable_cupti_locked();
  stop_rotator_locked();
  // Whatever the forced flush queued, and what a suspended collector left.
  convert_queued();
  Status s = m_helper ? m_helper->flush() : Status::OK();
  // END_OF_DATA from the flush is not treated as a failure.
  if (s.code() != error::END_OF_DATA) {
    LOG_IF_FAILED(ERROR, s, "flushing buffer helper returned not OK");
  }
  // Refused requests are reported by losses_since_start.
  g_refused.store(0);
  // Reset at each stop, so every warning below covers one capture only.
  const uint64_t foreign = g_foreign.exchange(0);
  const uint64_t bad = g_bad_size.exchange(0);
  g_walk_ended.store(0);
  if (foreign != 0) {
    LOG(WARNING) << m_name << ": " << foreign << " completed buffers were not the collector's";
  }
  if (bad != 0) {
    LOG(WARNING) << m_name << ": " << bad
                 << " completed activity buffers had a valid size beyond their capacity";
  }
}

Status QVPCudaCollector::start_profiling() {
  if (forked_child()) {
    log_child_once();
    return Status::OK();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // The mark losses_since_start counts refusals from.
  m_refused_at_start.store(g_refused_total.load());
  m_pid = getpid();
  pid.store(m_pid);
  qvprofiler::helper.store(m_helper.get());
  const int64_t now = static_cast<int64_t>(m_env->NowWallNanos());
  // The window opens at the first capture and is shared by every later start: with a limit of 600
  // seconds, a start 700 seconds after the first is refused.
  if (m_limit_reached || (m_first_capture != 0 && !m_unlimited && now >= m_deadline)) {
    return Status(error::UNSUPPORTED, "Capture beyond time threshold of " +
                                          std::to_string(m_max_capture_duration) +
                                          " is not possible!");
  }
  if (m_to_send->storage() == nullptr) {
    LOG(WARNING) << m_name << ": " << kGpuNotRecorded
                 << "the activity buffer pool could not be allocated";
    return Status::OK();
  }
  // A start after a suspend finds CUPTI still on.
  if (!m_subscribed) enable_cupti_locked();
  // Enabling CUPTI can fail and leave it off; the start then succeeds without recording anything.
  if (!m_subscribed) return Status::OK();
  try {
    if (m_buffer_rotator == nullptr) start_buffer_rotator_locked();
  } catch (const std::exception& e) {
    // A rotator thread that cannot be made undoes everything, CUPTI included.
    stop_locked();
    return thread_failure("buffer rotator", e);
  }
  // The limiter comes last, so that even a limit of 0 cannot race the start.
  const bool opened_now = m_first_capture == 0;
  if (opened_now) {
    m_first_capture = now;
    if (!m_unlimited) {
      // Cannot overflow: init set m_unlimited for any limit above INT64_MAX / 1e9 seconds; 600
      // seconds gives 6e11 ns.
      const int64_t span = static_cast<int64_t>(m_max_capture_duration) * 1000000000;
      // now + span would pass INT64_MAX, so no deadline can be held.
      if (span > INT64_MAX - now) {
        m_unlimited = true;
        LOG(INFO) << "QVP_CAPTURE_LIMIT_SECONDS=" << m_max_capture_duration
                  << " ends beyond any representable deadline: GPU capture has no time limit";
      } else {
        m_deadline = now + span;
      }
    }
  }
  if (!m_unlimited && m_time_limiter == nullptr) {
    try {
      start_time_limiter_locked();
    } catch (const std::exception& e) {
      stop_locked();
      // A failed first start leaves no window open, so the next start opens a fresh one.
      if (opened_now) m_first_capture = 0;
      return thread_failure("time limiter", e);
    }
  }
  return Status::OK();
}

Status QVPCudaCollector::stop_profiling() {
  if (forked_child()) return Status::OK();
  std::lock_guard<std::mutex> lock(m_lock);
  // Nothing is on, running or queued, so there is nothing to stop.
  if (!m_subscribed && m_buffer_rotator == nullptr && m_to_parse->size() == 0) {
    return Status::OK();
  }
  stop_locked();
  return Status::OK();
}

Status QVPCudaCollector::suspend_profiling() {
  if (forked_child()) return Status::OK();
  std::unique_ptr<std::thread> limiter;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the rotator stops; CUPTI stays on, so completed buffers pile up in to_parse until a
    // resume or a stop converts them.
    stop_rotator_locked();
    limiter = take_time_limiter_locked();
  }
  if (limiter != nullptr) limiter->join();
  return Status::OK();
}

Status QVPCudaCollector::resume_profiling() {
  if (forked_child()) {
    log_child_once();
    return Status::OK();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_pid = getpid();
  pid.store(m_pid);
  // Only a capture with CUPTI on has buffers to convert.
  if (!m_subscribed) return Status::OK();
  try {
    start_buffer_rotator_locked();
  } catch (const std::exception& e) {
    return thread_failure("buffer rotator", e);
  }
  // The limiter comes back only for an open, limited window that has not yet run out.
  if (m_first_capture != 0 && !m_unlimited && !m_limit_reached && m_time_limiter == nullptr) {
    try {
      start_time_limiter_locked();
    } catch (const std::exception& e) {
      // Undoes only this resume's rotator; CUPTI stays on as the suspend left it.
      stop_rotator_locked();
      return thread_failure("time limiter", e);
    }
  }
  return Status::OK();
}

}  // namespace qvprofiler
