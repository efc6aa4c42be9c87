// The GPU collector: switches CUPTI's activity kinds and driver API callback
// on and off, supplies CUPTI with activity buffers from a fixed pool, turns
// completed buffers into GPU trace records on a rotator thread, and ends the
// capture once the capture time limit has passed since the first start.
//
// CUPTI's buffer callbacks carry no user data, so the collector publishes
// its queues, its record helper and the process id through the process-wide
// atomics below; there is one collector per process.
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
#include <unordered_map>
#include <vector>

#include "qvprof/cuda/qvpcuptiapi.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/qvpregistry.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

struct ActivityPool;

// The header in front of each activity buffer handed to CUPTI.
struct QVPCuptiActivityBuffer {
  uint64_t size;        // capacity of buffer, as handed to CUPTI
  uint64_t valid_size;  // bytes CUPTI filled; 0 in a free buffer
  uint8_t buffer[];
};

static_assert(sizeof(QVPCuptiActivityBuffer) == 16, "activity buffer header is 16 bytes");
static_assert(offsetof(QVPCuptiActivityBuffer, valid_size) == 8, "valid_size offset");
static_assert(offsetof(QVPCuptiActivityBuffer, buffer) == 16, "activity bytes offset");

// Capture flags of QVP_CUDA_CONFIG.
enum QVP_CUDA_CONFIGS : uint64_t {
  A_KERNEL = 1,
  A_CONTEXT = 2,
  A_DRIVER = 4,
  A_RUNTIME = 8,
  A_MEMCOPY = 16,
  A_MEMSET = 32,
  A_NAME = 64,
  A_SYNC = 128,
  CB_DRIVER = 1ull << 32,
  CB_RUNTIME = 1ull << 33,
};

constexpr uint64_t DEFAULT_CUPTI_CONFIG = 0x3000000ffull;

constexpr size_t kActivityBufferSize = 5242880;
constexpr int kActivityBufferCount = 20;
// Default capture window: 3650 days.
constexpr uint64_t kDefaultCaptureLimitSeconds = 315360000;

using ActivityQueue = QVPQueue<QVPCuptiActivityBuffer>;

// Process-wide state read by CUPTI's threads and the rotator.
extern std::atomic<ActivityQueue*> to_send;   // free activity buffers
extern std::atomic<ActivityQueue*> to_parse;  // completed activity buffers
extern std::atomic<QVPBufferRecordHelper*> helper;
extern std::atomic<int32_t> pid;
extern std::atomic<bool> rotator_switch;
extern std::mutex function_name_lock;
extern std::mutex kernel_name_lock;

// CUPTI's callbacks.
void CUPTIAPI bufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
void CUPTIAPI bufferCompleted(CUcontext context, uint32_t streamId, uint8_t* buffer,
                              size_t size, size_t validSize);
void CUPTIAPI trace_callback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                             const void* cbdata);

// Converts one CUPTI activity record into zero, one or two GPU records
// through h (kernel names go through the process-wide kernel-name table).
void record_activity(QVPBufferRecordHelper* h, int32_t pid, const CUpti_Activity* record);

// Converts the records of one completed activity buffer through the
// process-wide helper and pid. A CUPTI error is retried once at the same
// position; a second one in a row ends the walk. Either way one ERROR line
// is written. A record pointer that does not move forward inside the valid
// bytes, or a record cut off at their end, also ends the walk.
void walk_activity_buffer(const CuptiApi* api, QVPCuptiActivityBuffer* b);

// Writes the records of one traced driver API call: the function-name
// record when the name has not been written yet, then the CUDA_API record
// with the n return addresses as its call chain.
void write_api_call(QVPBufferRecordHelper* h, int32_t pid, int32_t tid, uint32_t domain,
                    uint32_t cbid, const char* symbol_name, uint32_t correlation_id,
                    uint64_t entry_ts, uint64_t end_ts, const uint64_t* frames, int n);

// The stack walker of the driver API callback (unw_backtrace); tests set
// their own. Null restores the default.
using BacktraceFn = int (*)(void** buffer, int size);
void set_backtrace_for_testing(BacktraceFn fn);

// Counters of the buffer callbacks since the last stop.
struct ActivityBufferCounters {
  uint64_t refused = 0;     // requests that got no buffer (pool empty)
  uint64_t foreign = 0;     // completed buffers that are not the pool's
  uint64_t bad_size = 0;    // the pool's buffers with a validSize over capacity
  uint64_t walk_ended = 0;  // buffers whose walk ended on a CUPTI error
};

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
  void init(const Options& options);
  void start_buffer_rotator_locked();
  void start_time_limiter_locked();
  std::unique_ptr<std::thread> take_time_limiter_locked();
  void enable_cupti_locked();
  void disable_cupti_locked();
  void stop_rotator_locked();
  void stop_locked();
  void convert_queued();
  void rotator_body();
  void rotate();
  void limiter_body(int64_t deadline, std::shared_ptr<std::atomic<bool>> limit_switch);
  bool forked_child() const { return m_in_child.load(); }
  void log_child_once();
  void forget_in_child();
  friend void gpu_atfork_child();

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
