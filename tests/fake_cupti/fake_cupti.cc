// The fake CUPTI: a small model of a working CUPTI (one subscription,
// enabled domains and activity kinds, registered buffer callbacks, buffers
// held between request and completion) behind CUPTI's own entry points,
// plus the control functions of fake_cupti_control.h.
#include <cupti.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_records.h"

namespace fake_cupti {
namespace {

constexpr size_t kForeignSize = 65536;
constexpr size_t kForeignFront = 64;
constexpr int kNumPoints = FAKE_CUPTI_NUM_CODES;

struct HeldBuffer {
  uint8_t* data;
  size_t size;
  size_t filled;
  bool has_override;
  size_t override_valid;
};

struct Latch {
  uint32_t remaining = 0;
  uint64_t match = FAKE_CUPTI_ANY;
  uint32_t held = 0;
  int32_t first_tid = 0;
  uint64_t generation = 0;
};

struct Job {
  bool request;  // else complete
  uint32_t flags;
  uint8_t* buffer;
};

// All state lives in one object that is never destroyed, so threads still
// inside the fake at process exit find it intact.
struct State {
  // Guards the model below; never held while calling the client or waiting.
  std::mutex mu;
  uintptr_t subscriber = 0;
  CUpti_CallbackFunc trace_callback = nullptr;
  void* userdata = nullptr;
  uint32_t domains = 0;  // bit per CUpti_CallbackDomain
  bool kinds[CUPTI_ACTIVITY_KIND_COUNT] = {};
  uint32_t kind_count = 0;
  CUpti_BuffersCallbackRequestFunc requested = nullptr;
  CUpti_BuffersCallbackCompleteFunc completed = nullptr;
  std::vector<HeldBuffer> held;  // in request order
  size_t foreign_filled = 0;
  bool quiesced = false;  // all kinds off and a forced flush returned since
  uint64_t handles_made = 0;

  // Forced results, per operation.
  std::atomic<uint32_t> result[FAKE_CUPTI_NUM_OPS] = {};
  std::atomic<int32_t> times[FAKE_CUPTI_NUM_OPS] = {};

  // Timestamps.
  std::atomic<bool> counter_clock{false};
  std::atomic<uint64_t> next_timestamp{0};
  std::atomic<uint64_t> timestamp_step{0};

  // What cuptiGetVersion reports.
  std::atomic<uint32_t> api_version{CUPTI_API_VERSION};

  // Counters.
  std::atomic<uint64_t> requests_delivered{0};
  std::atomic<uint64_t> requests_declined{0};
  std::atomic<uint64_t> completions{0};
  std::atomic<uint32_t> in_flight{0};
  std::atomic<uint64_t> late{0};
  std::atomic<uint32_t> next_correlation{1};

  // Latches.
  std::mutex latch_mu;
  std::condition_variable latch_cv;
  Latch latches[kNumPoints];
  std::atomic<uint64_t> armed{0};  // bit per point
  std::atomic<uint32_t> latch_timeout_ms{60000};
  std::atomic<uint64_t> latch_timeouts{0};

  // The fake's own thread (CUPTI's worker thread).
  std::mutex own_mu;
  std::condition_variable own_cv;
  std::deque<Job> jobs;
  bool own_started = false;
  bool own_busy = false;
  std::atomic<int32_t> own_tid{0};

  // Interned names.
  std::mutex names_mu;
  std::unordered_set<std::string> names;

  alignas(16) uint8_t foreign[kForeignFront + kForeignSize] = {};
};

State& S() {
  static State* const state = new State;
  return *state;
}

thread_local bool t_in_flush = false;

// ---- fork: the fake's locks are taken around fork so a child can use it.
void PrepareFork() {
  S().mu.lock();
  S().latch_mu.lock();
  S().own_mu.lock();
  S().names_mu.lock();
}
void ParentAfterFork() {
  S().names_mu.unlock();
  S().own_mu.unlock();
  S().latch_mu.unlock();
  S().mu.unlock();
}
void ChildAfterFork() {
  State& s = S();
  // No thread of the parent exists here: no one is held at a latch and the
  // own thread is gone.
  for (Latch& l : s.latches) {
    l.held = 0;
    l.first_tid = 0;
  }
  s.own_started = false;
  s.own_busy = false;
  s.jobs.clear();
  s.own_tid.store(0);
  s.in_flight.store(0);
  ParentAfterFork();
}
__attribute__((constructor)) void RegisterForkHandlers() {
  S();
  pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
}

// ---- forced results
uint32_t Forced(int op) {
  State& s = S();
  for (;;) {
    int32_t t = s.times[op].load();
    if (t == 0) return CUPTI_SUCCESS;
    if (t < 0) return s.result[op].load();
    if (s.times[op].compare_exchange_weak(t, t - 1)) return s.result[op].load();
  }
}

// ---- latches
void AtPoint(int point, uint64_t arg0) {
  State& s = S();
  if ((s.armed.load() & (uint64_t{1} << point)) == 0) return;
  std::unique_lock<std::mutex> lock(s.latch_mu);
  Latch& l = s.latches[point];
  if (l.remaining == 0 || (l.match != FAKE_CUPTI_ANY && l.match != arg0)) return;
  --l.remaining;
  ++l.held;
  if (l.first_tid == 0) l.first_tid = Tid();
  const uint64_t generation = l.generation;
  s.latch_cv.notify_all();
  const bool released =
      s.latch_cv.wait_for(lock, std::chrono::milliseconds(s.latch_timeout_ms.load()),
                          [&] { return l.generation != generation; });
  if (!released) s.latch_timeouts.fetch_add(1);
  if (l.held > 0) --l.held;
}

// ---- timestamps
uint64_t Now() {
  State& s = S();
  if (s.counter_clock.load()) return s.next_timestamp.fetch_add(s.timestamp_step.load());
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- calls into the client
bool TraceAllowed(uint32_t domain) {
  State& s = S();
  return s.subscriber != 0 && s.trace_callback != nullptr && domain < 32 &&
         (s.domains & (1u << domain)) != 0;
}

int FireCallback(uint32_t domain, uint32_t cbid, uint32_t site, const char* symbol,
                 uint32_t correlation_id, uint64_t* correlation_data) {
  State& s = S();
  CUpti_CallbackFunc callback;
  void* userdata;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!TraceAllowed(domain)) return 0;
    callback = s.trace_callback;
    userdata = s.userdata;
  }
  AtPoint(FAKE_CUPTI_EV_TRACE_CALLBACK, cbid);
  s.in_flight.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!TraceAllowed(domain)) s.late.fetch_add(1);
  }
  LogCall(FAKE_CUPTI_EV_TRACE_CALLBACK, 0, cbid, domain, site, correlation_id);
  CUpti_CallbackData data;
  memset(&data, 0, sizeof(data));
  data.callbackSite = static_cast<CUpti_ApiCallbackSite>(site);
  data.functionName = "cuFakeDriverFunction";
  data.symbolName = symbol;
  data.correlationData = correlation_data;
  data.correlationId = correlation_id;
  callback(userdata, static_cast<CUpti_CallbackDomain>(domain), cbid, &data);
  LogCall(FAKE_CUPTI_EV_TRACE_CALLBACK_DONE, 0, cbid, domain, site, correlation_id);
  s.in_flight.fetch_sub(1);
  return 1;
}

void CountLateBufferCallback() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.quiesced && !t_in_flush) s.late.fetch_add(1);
}

uint8_t* RequestBuffer(uint32_t flags) {
  State& s = S();
  CUpti_BuffersCallbackRequestFunc requested;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.requested == nullptr) return nullptr;
    if ((flags & FAKE_CUPTI_FORCE) == 0 && s.kind_count == 0) return nullptr;
    requested = s.requested;
  }
  AtPoint(FAKE_CUPTI_EV_BUFFER_REQUESTED, 0);
  s.in_flight.fetch_add(1);
  CountLateBufferCallback();
  LogCall(FAKE_CUPTI_EV_BUFFER_REQUESTED, 0);
  uint8_t* buffer = nullptr;
  size_t size = 0;
  size_t max_records = 0;
  requested(&buffer, &size, &max_records);
  LogCall(FAKE_CUPTI_EV_BUFFER_REQUESTED_DONE, 0, reinterpret_cast<uintptr_t>(buffer), size,
          max_records);
  if (buffer != nullptr) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.held.push_back(HeldBuffer{buffer, size, 0, false, 0});
    s.quiesced = false;
  }
  (buffer != nullptr ? s.requests_delivered : s.requests_declined).fetch_add(1);
  s.in_flight.fetch_sub(1);
  return buffer;
}

uint8_t* ForeignData() { return S().foreign + kForeignFront; }

// Completes a held buffer (nullptr: the oldest), or the foreign area when
// foreign is set. valid_size is used when has_valid is set.
int CompleteBuffer(uint8_t* buffer, bool foreign, bool has_valid, size_t valid_size) {
  State& s = S();
  CUpti_BuffersCallbackCompleteFunc completed;
  size_t size;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.completed == nullptr) return -1;
    completed = s.completed;
    if (foreign) {
      buffer = ForeignData();
      size = kForeignSize;
    } else {
      auto it = s.held.begin();
      if (buffer != nullptr) {
        while (it != s.held.end() && it->data != buffer) ++it;
      }
      if (it == s.held.end()) return -1;
      buffer = it->data;
      size = it->size;
      if (!has_valid) valid_size = it->has_override ? it->override_valid : it->filled;
      s.held.erase(it);
    }
  }
  AtPoint(FAKE_CUPTI_EV_BUFFER_COMPLETED, reinterpret_cast<uintptr_t>(buffer));
  s.in_flight.fetch_add(1);
  CountLateBufferCallback();
  LogCall(FAKE_CUPTI_EV_BUFFER_COMPLETED, 0, reinterpret_cast<uintptr_t>(buffer), size,
          valid_size);
  completed(nullptr, 0, buffer, size, valid_size);
  LogCall(FAKE_CUPTI_EV_BUFFER_COMPLETED_DONE, 0, reinterpret_cast<uintptr_t>(buffer), size,
          valid_size);
  s.completions.fetch_add(1);
  s.in_flight.fetch_sub(1);
  return 0;
}

// ---- the own thread
void OwnThreadMain() {
  State& s = S();
  s.own_tid.store(Tid());
  std::unique_lock<std::mutex> lock(s.own_mu);
  for (;;) {
    s.own_cv.wait(lock, [&] { return !s.jobs.empty(); });
    Job job = s.jobs.front();
    s.jobs.pop_front();
    s.own_busy = true;
    lock.unlock();
    if (job.request) {
      RequestBuffer(job.flags);
    } else {
      CompleteBuffer(job.buffer, false, false, 0);
    }
    lock.lock();
    s.own_busy = false;
    s.own_cv.notify_all();
  }
}

void QueueJob(const Job& job) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.own_mu);
  s.jobs.push_back(job);
  if (!s.own_started) {
    s.own_started = true;
    std::thread(OwnThreadMain).detach();
  }
  s.own_cv.notify_all();
}

bool WaitOwnIdle(uint32_t timeout_ms) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.own_mu);
  return s.own_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return s.jobs.empty() && !s.own_busy; });
}

// Finds the record target of an append: a held buffer, or the foreign area.
// Returns its capacity and a pointer to its fill count (mu held).
bool FindTarget(uint8_t** buffer, size_t* capacity, size_t** filled) {
  State& s = S();
  if (*buffer == ForeignData()) {
    *capacity = kForeignSize;
    *filled = &s.foreign_filled;
    return true;
  }
  if (s.held.empty()) return false;
  HeldBuffer* target = &s.held.back();
  if (*buffer != nullptr) {
    target = nullptr;
    for (HeldBuffer& h : s.held) {
      if (h.data == *buffer) target = &h;
    }
    if (target == nullptr) return false;
  }
  *buffer = target->data;
  *capacity = target->size;
  *filled = &target->filled;
  return true;
}

}  // namespace
}  // namespace fake_cupti

using fake_cupti::AtPoint;
using fake_cupti::Forced;
using fake_cupti::LogCall;
using fake_cupti::S;
using fake_cupti::State;

// ===========================================================================
// CUPTI's entry points.
extern "C" {

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_ENABLE, kind);
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_ENABLE);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) {
      r = CUPTI_ERROR_INVALID_KIND;
    } else {
      if (!s.kinds[kind]) ++s.kind_count;
      s.kinds[kind] = true;
      s.quiesced = false;
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_ENABLE, r, kind);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_DISABLE, kind);
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_DISABLE);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) {
      r = CUPTI_ERROR_INVALID_KIND;
    } else {
      if (s.kinds[kind]) --s.kind_count;
      s.kinds[kind] = false;
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_DISABLE, r, kind);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber,
                                    CUpti_CallbackFunc callback, void* userdata) {
  AtPoint(FAKE_CUPTI_OP_SUBSCRIBE, reinterpret_cast<uintptr_t>(subscriber));
  uint32_t r = Forced(FAKE_CUPTI_OP_SUBSCRIBE);
  uintptr_t stored = 0;
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (subscriber == nullptr) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else if (s.subscriber != 0) {
      r = CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    } else {
      stored = 0x5b000000u + 0x40u * static_cast<uintptr_t>(++s.handles_made);
      s.subscriber = stored;
      s.trace_callback = callback;
      s.userdata = userdata;
      s.domains = 0;
      *subscriber = reinterpret_cast<CUpti_SubscriberHandle>(stored);
    }
  }
  LogCall(FAKE_CUPTI_OP_SUBSCRIBE, r, reinterpret_cast<uintptr_t>(subscriber),
          reinterpret_cast<uintptr_t>(callback), reinterpret_cast<uintptr_t>(userdata), stored);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
  AtPoint(FAKE_CUPTI_OP_ENABLE_DOMAIN, enable);
  uint32_t r = Forced(FAKE_CUPTI_OP_ENABLE_DOMAIN);
  const uintptr_t handle = reinterpret_cast<uintptr_t>(subscriber);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (handle == 0 || handle != s.subscriber || domain <= CUPTI_CB_DOMAIN_INVALID ||
        domain >= CUPTI_CB_DOMAIN_SIZE) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else if (enable != 0) {
      s.domains |= 1u << domain;
    } else {
      s.domains &= ~(1u << domain);
    }
  }
  LogCall(FAKE_CUPTI_OP_ENABLE_DOMAIN, r, enable, handle, domain);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
  const uintptr_t handle = reinterpret_cast<uintptr_t>(subscriber);
  AtPoint(FAKE_CUPTI_OP_UNSUBSCRIBE, handle);
  uint32_t r = Forced(FAKE_CUPTI_OP_UNSUBSCRIBE);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (handle == 0 || handle != s.subscriber) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else {
      s.subscriber = 0;
      s.trace_callback = nullptr;
      s.userdata = nullptr;
      s.domains = 0;
    }
  }
  LogCall(FAKE_CUPTI_OP_UNSUBSCRIBE, r, handle);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(
    CUpti_BuffersCallbackRequestFunc funcBufferRequested,
    CUpti_BuffersCallbackCompleteFunc funcBufferCompleted) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS,
          reinterpret_cast<uintptr_t>(funcBufferRequested));
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (funcBufferRequested == nullptr || funcBufferCompleted == nullptr) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else {
      s.requested = funcBufferRequested;
      s.completed = funcBufferCompleted;
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS, r,
          reinterpret_cast<uintptr_t>(funcBufferRequested),
          reinterpret_cast<uintptr_t>(funcBufferCompleted));
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t flag) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL, flag);
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL);
  uint64_t done = 0;
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::vector<uint8_t*> to_complete;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.completed == nullptr) {
        r = CUPTI_ERROR_INVALID_OPERATION;
      } else {
        for (const fake_cupti::HeldBuffer& h : s.held) {
          if ((flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) != 0 || h.filled > 0) {
            to_complete.push_back(h.data);
          }
        }
      }
    }
    fake_cupti::t_in_flush = true;
    for (uint8_t* b : to_complete) {
      if (fake_cupti::CompleteBuffer(b, false, false, 0) == 0) ++done;
    }
    fake_cupti::t_in_flush = false;
    if (r == CUPTI_SUCCESS) {
      AtPoint(FAKE_CUPTI_AT_FLUSH_RETURN, flag);
      if ((flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) != 0) {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.kind_count == 0) s.quiesced = true;
      }
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL, r, flag, done);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiGetResultString(CUptiResult result, const char** str) {
  AtPoint(FAKE_CUPTI_OP_GET_RESULT_STRING, static_cast<uint32_t>(result));
  uint32_t r = Forced(FAKE_CUPTI_OP_GET_RESULT_STRING);
  const char* text = nullptr;
  if (r == CUPTI_SUCCESS) {
    if (str == nullptr) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else {
      text = fake_cupti::ResultName(static_cast<uint32_t>(result));
      if (text == nullptr) {
        text = "<unknown>";
        r = CUPTI_ERROR_INVALID_PARAMETER;
      }
      *str = text;
    }
  }
  LogCall(FAKE_CUPTI_OP_GET_RESULT_STRING, r, static_cast<uint32_t>(result),
          reinterpret_cast<uintptr_t>(text));
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
  AtPoint(FAKE_CUPTI_OP_GET_TIMESTAMP, 0);
  uint32_t r = Forced(FAKE_CUPTI_OP_GET_TIMESTAMP);
  uint64_t value = 0;
  if (r == CUPTI_SUCCESS) {
    if (timestamp == nullptr) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else {
      value = fake_cupti::Now();
      *timestamp = value;
    }
  }
  LogCall(FAKE_CUPTI_OP_GET_TIMESTAMP, r, value);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiGetVersion(uint32_t* version) {
  if (version == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  *version = S().api_version.load();
  return CUPTI_SUCCESS;
}

#ifndef FAKE_CUPTI_WITHOUT_GET_NEXT_RECORD
CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, reinterpret_cast<uintptr_t>(buffer));
  uint8_t** pos = reinterpret_cast<uint8_t**>(record);
  const uintptr_t before = record != nullptr ? reinterpret_cast<uintptr_t>(*record) : 0;
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD);
  if (r == CUPTI_SUCCESS) r = fake_cupti::NextRecord(buffer, validBufferSizeBytes, pos);
  const uintptr_t after = record != nullptr ? reinterpret_cast<uintptr_t>(*record) : 0;
  LogCall(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, r, reinterpret_cast<uintptr_t>(buffer),
          validBufferSizeBytes, before, after);
  return static_cast<CUptiResult>(r);
}
#endif

// ===========================================================================
// Control functions.

int fake_cupti_is_fake(void) { return 1; }

void fake_cupti_reset(void) {
  State& s = S();
  fake_cupti::WaitOwnIdle(10000);
  {
    std::lock_guard<std::mutex> lock(s.latch_mu);
    for (fake_cupti::Latch& l : s.latches) {
      l.remaining = 0;
      l.match = FAKE_CUPTI_ANY;
      l.first_tid = 0;
      ++l.generation;
    }
    s.armed.store(0);
    s.latch_timeout_ms.store(60000);
    s.latch_timeouts.store(0);
    s.latch_cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.subscriber = 0;
    s.trace_callback = nullptr;
    s.userdata = nullptr;
    s.domains = 0;
    for (bool& k : s.kinds) k = false;
    s.kind_count = 0;
    s.requested = nullptr;
    s.completed = nullptr;
    s.held.clear();
    s.foreign_filled = 0;
    s.quiesced = false;
  }
  for (int op = 0; op < FAKE_CUPTI_NUM_OPS; ++op) {
    s.times[op].store(0);
    s.result[op].store(0);
  }
  s.counter_clock.store(false);
  s.api_version.store(CUPTI_API_VERSION);
  s.requests_delivered.store(0);
  s.requests_declined.store(0);
  s.completions.store(0);
  s.late.store(0);
  s.next_correlation.store(1);
  fake_cupti::ResetLog();
}

void fake_cupti_set_result(int op, uint32_t result, int32_t times) {
  if (op < 0 || op >= FAKE_CUPTI_NUM_OPS) return;
  State& s = S();
  s.result[op].store(result);
  s.times[op].store(result == CUPTI_SUCCESS ? 0 : times);
}

void fake_cupti_set_api_version(uint32_t version) { S().api_version.store(version); }

void fake_cupti_behave_without_gpu(void) {
  fake_cupti_set_result(FAKE_CUPTI_OP_ACTIVITY_ENABLE, CUPTI_ERROR_UNKNOWN, -1);
  fake_cupti_set_result(FAKE_CUPTI_OP_ACTIVITY_DISABLE, CUPTI_ERROR_UNKNOWN, -1);
  fake_cupti_set_result(FAKE_CUPTI_OP_SUBSCRIBE, CUPTI_ERROR_UNKNOWN, -1);
  fake_cupti_set_result(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL, CUPTI_ERROR_UNKNOWN, -1);
}

void* fake_cupti_subscriber(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return reinterpret_cast<void*>(S().subscriber);
}

void* fake_cupti_subscriber_callback(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return reinterpret_cast<void*>(S().trace_callback);
}

void* fake_cupti_subscriber_userdata(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().userdata;
}

int fake_cupti_domain_enabled(uint32_t domain) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().subscriber != 0 && domain < 32 && (S().domains & (1u << domain)) != 0;
}

int fake_cupti_kind_enabled(uint32_t kind) {
  std::lock_guard<std::mutex> lock(S().mu);
  return kind < CUPTI_ACTIVITY_KIND_COUNT && S().kinds[kind];
}

uint32_t fake_cupti_enabled_kind_count(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().kind_count;
}

int fake_cupti_callbacks_registered(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().requested != nullptr && S().completed != nullptr;
}

uint8_t* fake_cupti_request_buffer(uint32_t flags) { return fake_cupti::RequestBuffer(flags); }

void fake_cupti_request_buffers_async(uint32_t count, uint32_t flags) {
  for (uint32_t i = 0; i < count; ++i) fake_cupti::QueueJob(fake_cupti::Job{true, flags, nullptr});
}

void fake_cupti_complete_buffer_async(uint8_t* buffer) {
  fake_cupti::QueueJob(fake_cupti::Job{false, 0, buffer});
}

int fake_cupti_own_thread_wait_idle(uint32_t timeout_ms) {
  return fake_cupti::WaitOwnIdle(timeout_ms) ? 1 : 0;
}

int32_t fake_cupti_own_thread_tid(void) { return S().own_tid.load(); }

uint32_t fake_cupti_outstanding_buffers(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return static_cast<uint32_t>(S().held.size());
}

uint8_t* fake_cupti_outstanding_buffer(uint32_t i) {
  std::lock_guard<std::mutex> lock(S().mu);
  return i < S().held.size() ? S().held[i].data : nullptr;
}

size_t fake_cupti_buffer_size(const uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (buffer == fake_cupti::ForeignData()) return fake_cupti::kForeignSize;
  for (const fake_cupti::HeldBuffer& h : S().held) {
    if (h.data == buffer) return h.size;
  }
  return 0;
}

size_t fake_cupti_buffer_filled(const uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(S().mu);
  if (buffer == fake_cupti::ForeignData()) return S().foreign_filled;
  for (const fake_cupti::HeldBuffer& h : S().held) {
    if (h.data == buffer) return h.filled;
  }
  return 0;
}

uint64_t fake_cupti_requests_delivered(void) { return S().requests_delivered.load(); }
uint64_t fake_cupti_requests_declined(void) { return S().requests_declined.load(); }
uint64_t fake_cupti_completions_delivered(void) { return S().completions.load(); }

int fake_cupti_complete_buffer(uint8_t* buffer) {
  return fake_cupti::CompleteBuffer(buffer, false, false, 0);
}

int fake_cupti_complete_buffer_with(uint8_t* buffer, size_t valid_size) {
  return fake_cupti::CompleteBuffer(buffer, false, true, valid_size);
}

int fake_cupti_override_valid_size(uint8_t* buffer, size_t valid_size) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (fake_cupti::HeldBuffer& h : S().held) {
    if (h.data == buffer) {
      h.has_override = true;
      h.override_valid = valid_size;
      return 0;
    }
  }
  return -1;
}

uint8_t* fake_cupti_foreign_buffer(void) { return fake_cupti::ForeignData(); }

int fake_cupti_complete_foreign(size_t valid_size) {
  return fake_cupti::CompleteBuffer(nullptr, true, true, valid_size);
}

int fake_cupti_append_record(uint8_t* buffer, const void* record, size_t size) {
  if (record == nullptr || size < sizeof(uint32_t)) return -3;
  uint32_t kind;
  memcpy(&kind, record, sizeof(kind));
  if (size != fake_cupti::RecordSize(kind)) return -3;
  std::lock_guard<std::mutex> lock(S().mu);
  size_t capacity;
  size_t* filled;
  if (!fake_cupti::FindTarget(&buffer, &capacity, &filled)) return -1;
  if (*filled > capacity || capacity - *filled < size) return -2;
  memcpy(buffer + *filled, record, size);
  *filled += size;
  return 0;
}

int fake_cupti_append_sample(uint8_t* buffer, uint32_t kind, uint64_t seed, const char* name) {
  alignas(8) uint8_t record[1024];
  const size_t size = fake_cupti_make_record(kind, seed, name, record, sizeof(record));
  if (size == 0) return -3;
  return fake_cupti_append_record(buffer, record, size);
}

const char* fake_cupti_intern(const char* s, size_t len) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.names_mu);
  return st.names.emplace(s == nullptr ? "" : std::string(s, len)).first->c_str();
}

int fake_cupti_fire_callback(uint32_t domain, uint32_t cbid, uint32_t site, const char* symbol,
                             uint32_t correlation_id, uint64_t* correlation_data) {
  return fake_cupti::FireCallback(domain, cbid, site, symbol, correlation_id, correlation_data);
}

int fake_cupti_driver_call(uint32_t cbid, const char* symbol, uint32_t correlation_id) {
  if (correlation_id == 0) correlation_id = S().next_correlation.fetch_add(1);
  uint64_t slot = 0;
  int delivered = fake_cupti::FireCallback(CUPTI_CB_DOMAIN_DRIVER_API, cbid, CUPTI_API_ENTER,
                                           symbol, correlation_id, &slot);
  if (fake_cupti::FireCallback(CUPTI_CB_DOMAIN_DRIVER_API, cbid, CUPTI_API_EXIT, symbol,
                               correlation_id, &slot)) {
    delivered |= 2;
  }
  return delivered;
}

uint32_t fake_cupti_in_flight(void) { return S().in_flight.load(); }

int fake_cupti_wait_idle(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (S().in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

uint64_t fake_cupti_late_callbacks(void) { return S().late.load(); }

void fake_cupti_set_timestamp(uint64_t first, uint64_t step) {
  State& s = S();
  s.timestamp_step.store(step);
  s.next_timestamp.store(first);
  s.counter_clock.store(true);
}

void fake_cupti_use_real_clock(void) { S().counter_clock.store(false); }

void fake_cupti_latch_arm(int point, uint64_t match, uint32_t count) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.latch_mu);
  fake_cupti::Latch& l = s.latches[point];
  l.remaining = count;
  l.match = match;
  l.first_tid = 0;
  if (count > 0) {
    s.armed.fetch_or(uint64_t{1} << point);
  } else {
    s.armed.fetch_and(~(uint64_t{1} << point));
  }
}

int fake_cupti_latch_wait(int point, uint32_t n, uint32_t timeout_ms) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return 0;
  State& s = S();
  std::unique_lock<std::mutex> lock(s.latch_mu);
  return s.latch_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return s.latches[point].held >= n; })
             ? 1
             : 0;
}

uint32_t fake_cupti_latch_held(int point) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return 0;
  std::lock_guard<std::mutex> lock(S().latch_mu);
  return S().latches[point].held;
}

int32_t fake_cupti_latch_held_tid(int point) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return 0;
  std::lock_guard<std::mutex> lock(S().latch_mu);
  return S().latches[point].held > 0 ? S().latches[point].first_tid : 0;
}

void fake_cupti_latch_release(int point) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.latch_mu);
  fake_cupti::Latch& l = s.latches[point];
  l.remaining = 0;
  ++l.generation;
  s.armed.fetch_and(~(uint64_t{1} << point));
  s.latch_cv.notify_all();
}

void fake_cupti_set_latch_timeout_ms(uint32_t timeout_ms) { S().latch_timeout_ms.store(timeout_ms); }

uint64_t fake_cupti_latch_timeouts(void) { return S().latch_timeouts.load(); }

}  // extern "C"
