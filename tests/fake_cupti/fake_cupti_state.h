// The fake CUPTI's model state: one object holding everything the fake
// keeps (the subscription, enabled domains and activity kinds, registered
// buffer callbacks, the buffers held between request and completion,
// forced results, timestamps, counters, latches, the own thread's job
// queue and interned names), and the forced results of the operations.
//
// The object is never destroyed, so threads still inside the fake at
// process exit find it intact. Any thread may use it; its locks are:
//   mu        the model (subscription, kinds, callbacks, held buffers);
//             never held while calling the client or waiting;
//   latch_mu  the latches (fake_cupti_latch.h), with latch_cv;
//   own_mu    the own thread's jobs (fake_cupti_own_thread.h), with own_cv;
//   names_mu  the interned names.
// No code of the fake holds two of them at once, except the pre-fork
// handler, which takes all four in that order around a fork so that a
// child can use the fake; the child handler forgets the parent's threads
// (held latches, the own thread, callbacks in flight) before letting go.
#pragma once

#include <cupti.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/fake_cupti/fake_cupti_control.h"

namespace fake_cupti {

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

State& S();

// The result operation op (FAKE_CUPTI_OP_*) gives on this call: success,
// or the forced result while the test's count lasts (fake_cupti_set_result).
uint32_t Forced(int op);

}  // namespace fake_cupti
