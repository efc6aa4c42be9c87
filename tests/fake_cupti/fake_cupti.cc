// The fake CUPTI: a small model of a working CUPTI (one subscription,
// enabled domains and activity kinds, registered buffer callbacks, buffers
// held between request and completion) behind CUPTI's own entry points,
// plus the control functions of fake_cupti_control.h. Its code, by concern:
//   fake_cupti_state.h         the model's state, forced results, fork
//   fake_cupti_latch.h         latches that hold threads at a point
//   fake_cupti_subscription.cc the subscription and its domains
//   fake_cupti_driver.cc       driver API calls fired at the trace callback
//   fake_cupti_buffers.h       activity kinds, buffers, flush, record walk
//   fake_cupti_own_thread.h    the fake's own (CUPTI worker) thread
//   fake_cupti_records.h       the activity records
//   fake_cupti_log.h           the call log
// This file holds the rest: identity and reset, setting forced results, the
// API version, result texts, timestamps, interned names and the callbacks in
// flight. Any thread; see fake_cupti_state.h for the locks.
#include <cupti.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_latch.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_own_thread.h"
#include "tests/fake_cupti/fake_cupti_records.h"
#include "tests/fake_cupti/fake_cupti_state.h"

namespace fake_cupti {
namespace {

// ---- timestamps
uint64_t Now() {
  State& s = S();
  if (s.counter_clock.load()) return s.next_timestamp.fetch_add(s.timestamp_step.load());
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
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

const char* fake_cupti_intern(const char* s, size_t len) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.names_mu);
  return st.names.emplace(s == nullptr ? "" : std::string(s, len)).first->c_str();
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

}  // extern "C"
