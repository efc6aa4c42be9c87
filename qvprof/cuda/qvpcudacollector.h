// The GPU collector: switches CUPTI's activity kinds and driver API callback
// on and off, supplies CUPTI with activity buffers from a fixed pool, turns
// completed buffers into GPU trace records on a rotator thread, and ends the
// capture once the capture time limit has passed since the first start.
//
// CUPTI's buffer callbacks carry no user data, so the collector publishes
// its queues, its record helper and the process id through process-wide
// atomics; there is one collector per process. Its code, by concern:
//   qvpcuptisession.h   switching CUPTI on and off (the capture flags)
//   qvpactivitypool.h   the activity buffers and CUPTI's buffer callbacks
//   qvpcudarecords.h    record conversion
//   qvpcudanames.h      the kernel and function name tables
//   qvpcudacallback.h   the driver API callback
//   qvpcudathreads.h    the buffer rotator and the time limiter
//   qvpcudafork.h       the collector in a forked child
// This file and qvpcudacollector.cc hold its life cycle: construction,
// start, stop, suspend, resume and destruction.
//
// Threads: the controlling thread calls the public members; the time
// limiter may stop the capture; CUPTI's callbacks run on application and
// CUPTI threads and touch only the process-wide state.
//
// Locks, outermost first:
//   1. m_lock: serialises start, stop, suspend, resume, the destructor and
//      the time limiter's stop. The limiter only ever try-locks it (and
//      re-checks its switch after each failed try), and nobody joins the
//      limiter while holding it.
//   2. m_time_limiter_mutex: the limiter's wait, with m_cv.
//   3. a record helper's buff_mutex (taken inside new_record and flush).
//   4. function_name_lock / kernel_name_lock: one lookup or insertion; no
//      record is reserved while one is held.
//   5. a queue's queue_lock: one push or pop, always innermost.
// No lock is held across a fork. In a forked child the collector is dead
// (CUDA cannot be used there): its locks and activity queues are made anew
// and its threads forgotten (forget_in_child).
#pragma once

#include <cupti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cuda/qvpactivitypool.h"
#include "qvprof/cuda/qvpcudacallback.h"
#include "qvprof/cuda/qvpcudanames.h"
#include "qvprof/cuda/qvpcudarecords.h"
#include "qvprof/cuda/qvpcuptiapi.h"
#include "qvprof/cuda/qvpcuptisession.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/qvpregistry.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

// Default capture window: 3650 days.
constexpr uint64_t kDefaultCaptureLimitSeconds = 315360000;

// What tests may change: the clock of the capture window and the size of
// the activity buffers.
struct QVPCudaOptions {
  Env* env = Env::Default();
  size_t activity_buffer_size = kActivityBufferSize;
};

class QVPCudaCollector : public QVPDataCollectorBase {
 public:
  using Options = QVPCudaOptions;

  QVPCudaCollector(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                   QVPQueue<QVPBuffer>* to_write, const Options& options = Options());
  QVPCudaCollector(const std::string& name, std::shared_ptr<QVPBufferRecordHelper> helper,
                   const Options& options = Options());
  ~QVPCudaCollector() override;

  Status start_profiling() override;
  Status stop_profiling() override;
  Status suspend_profiling() override;
  Status resume_profiling() override;
  Status configure(const ConfigMap& configuration) override;

  std::vector<std::shared_ptr<QVPBufferRecordHelper>> record_helpers() const override;
  uint32_t own_helper_count() const override;
  void after_fork_in_child() override;
  // The buffer requests refused since the last start (CUPTI dropped what
  // they were for).
  std::string losses_since_start() const override;

  // Observers for tests.
  size_t free_buffers() const { return m_to_send->size(); }
  size_t completed_buffers() const { return m_to_parse->size(); }
  // The pool's block and the distance between two buffer headers in it.
  const void* activity_block() const { return m_to_send->storage(); }
  size_t activity_stride() const { return m_stride; }
  bool cupti_on();
  bool has_time_limiter();
  // Wakes the time limiter to read the clock again (after a test moved it).
  void wake_time_limiter();
  // Counters of the buffer callbacks since the last stop.
  static ActivityBufferCounters buffer_counters();
  // Makes the n-th next thread creation of GPU collectors fail (0: none).
  static void fail_thread_start_for_testing(int n);
  // Sets how long a buffer request waits for the running rotator to return
  // a buffer (0: the default, as long as a record producer waits).
  static void set_request_wait_for_testing(std::chrono::nanoseconds wait);

 private:
  // Life cycle (qvpcudacollector.cc).
  void init(const Options& options);
  void stop_locked();
  void convert_queued();
  // CUPTI on and off (qvpcuptisession.cc).
  void enable_cupti_locked();
  void disable_cupti_locked();
  // The rotator and the time limiter (qvpcudathreads.cc).
  void start_buffer_rotator_locked();
  void start_time_limiter_locked();
  std::unique_ptr<std::thread> take_time_limiter_locked();
  void stop_rotator_locked();
  void rotator_body();
  void rotate();
  void limiter_body(int64_t deadline, std::shared_ptr<std::atomic<bool>> limit_switch);
  // In a forked child (qvpcudafork.cc).
  bool forked_child() const { return m_in_child.load(); }
  void log_child_once();
  void forget_in_child();

  int32_t m_pid = 0;
  std::mutex m_lock;
  CUpti_SubscriberHandle m_subscriber = nullptr;
  std::unique_ptr<ActivityQueue> m_to_send;
  std::unique_ptr<ActivityQueue> m_to_parse;
  std::unique_ptr<std::thread> m_buffer_rotator;
  std::unique_ptr<std::thread> m_time_limiter;
  uint64_t m_max_capture_duration = kDefaultCaptureLimitSeconds;
  int64_t m_first_capture = 0;
  std::condition_variable m_cv;
  std::mutex m_time_limiter_mutex;
  uint64_t m_current_config = 0;
  // The last warning about QVP_CUDA_CONFIG's text (guarded by m_lock): the
  // variable is read at every start, and the same warning is not repeated.
  std::string m_config_warning;

  Env* m_env = nullptr;
  size_t m_stride = 0;
  const CuptiApi* m_api = nullptr;
  // CUPTI state of the capture (guarded by m_lock): subscribed, the driver
  // domain on, the activity kinds (flags) whose enabling succeeded.
  bool m_subscribed = false;
  bool m_domain_enabled = false;
  uint64_t m_enabled_kinds = 0;
  // The window's deadline, or none (a limit too large to represent).
  int64_t m_deadline = 0;
  bool m_unlimited = false;
  bool m_limit_reached = false;
  // The switch of the current limiter: set to make it end without stopping.
  std::shared_ptr<std::atomic<bool>> m_limit_switch;
  // The pool's geometry, published for bufferCompleted.
  std::unique_ptr<ActivityPool> m_pool;
  // The process's refused buffer requests when the capture last started.
  std::atomic<uint64_t> m_refused_at_start{0};
  std::atomic<bool> m_in_child{false};
  bool m_child_logged = false;
};

}  // namespace qvprofiler
