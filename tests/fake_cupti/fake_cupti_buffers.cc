/*
 * Implements the activity half of the fake CUPTI: the CUPTI activity entry points, plus the C
 * control functions a test uses to request, fill and complete buffers. RequestBuffer calls the
 * client's bufferRequested and pushes any buffer it returns onto the shared State's held list. The
 * append functions write records into a held buffer or the foreign area and raise its fill count.
 * CompleteBuffer removes a held buffer and passes it to bufferCompleted. Each decision is taken
 * under the model's mu, which is released before any latch or client call.
 */
#include "tests/fake_cupti/fake_cupti_buffers.h"

#include <cupti.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_latch.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_records.h"
#include "tests/fake_cupti/fake_cupti_state.h"

namespace fake_cupti {
namespace {

// True on a thread only while cuptiActivityFlushAll completes the buffers it collected, so those
// completions are never counted as late.
thread_local bool t_in_flush = false;

// A buffer callback counts as late when it starts after quiescence (no kind enabled and a forced
// flush returned) and outside a flush on this thread. Callers run this after the latch, so a
// thread held there across a teardown is counted.
void CountLateBufferCallback() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.quiesced && !t_in_flush) s.late.fetch_add(1);
}

// Finds the record target of an append: a held buffer, or the foreign area.
// Returns its capacity and a pointer to its fill count (mu held).
bool FindTarget(uint8_t** buffer, size_t* capacity, size_t** filled) {
  State& s = S();
  // The foreign area is matched first; its fill count lives in State rather than in a HeldBuffer.
  if (*buffer == ForeignData()) {
    *capacity = kForeignSize;
    *filled = &s.foreign_filled;
    return true;
  }
  // With nothing held, even a null buffer has no target, so fake_cupti_append_record returns -1.
  if (s.held.empty()) return false;
  // A null buffer means the newest held buffer, which is the back of the list because requests
  // push_back.
  HeldBuffer* target = &s.held.back();
  if (*buffer != nullptr) {
    target = nullptr;
    for (HeldBuffer& h : s.held) {
      if (h.data == *buffer) target = &h;
    }
    // A pointer that is not held, and is not the foreign area, fails with -1.
    if (target == nullptr) return false;
  }
  *buffer = target->data;
  *capacity = target->size;
  *filled = &target->filled;
  return true;
}

}  // namespace

// The callback pointer is copied under mu and called without it, so a concurrent re-register does
// not affect a request already decided.
uint8_t* RequestBuffer(uint32_t flags) {
  State& s = S();
  CUpti_BuffersCallbackRequestFunc requested;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.requested == nullptr) return nullptr;
    // A refusal by the model returns nullptr without touching requests_declined, which counts only
    // client refusals.
    if ((flags & FAKE_CUPTI_FORCE) == 0 && s.kind_count == 0) return nullptr;
    requested = s.requested;
  }
  AtPoint(FAKE_CUPTI_EV_BUFFER_REQUESTED, 0);
  // in_flight covers the late check and the client call, which is what fake_cupti_wait_idle waits
  // on.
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
    // New buffers start with no fill and no override, and appending keeps held in request order.
    s.held.push_back(HeldBuffer{buffer, size, 0, false, 0});
    // Receiving a buffer ends quiescence, so later callbacks are no longer late.
    s.quiesced = false;
  }
  (buffer != nullptr ? s.requests_delivered : s.requests_declined).fetch_add(1);
  s.in_flight.fetch_sub(1);
  return buffer;
}

uint8_t* ForeignData() { return S().foreign + kForeignFront; }

// Returns -1 when no completion callback is registered or the buffer is not held, and 0 after the
// client returns.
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
      // A null buffer selects the front of held, the oldest request.
      auto it = s.held.begin();
      if (buffer != nullptr) {
        while (it != s.held.end() && it->data != buffer) ++it;
      }
      if (it == s.held.end()) return -1;
      buffer = it->data;
      size = it->size;
      // The valid size comes from an explicit value, else the override, else the filled bytes.
      // Example: filled 48 with override 0 passes 0.
      if (!has_valid) valid_size = it->has_override ? it->override_valid : it->filled;
      // Erasing under mu before the client call stops a concurrent flush or completion from
      // delivering the same buffer twice.
      s.held.erase(it);
    }
  }
  AtPoint(FAKE_CUPTI_EV_BUFFER_COMPLETED, reinterpret_cast<uintptr_t>(buffer));
  s.in_flight.fetch_add(1);
  CountLateBufferCallback();
  LogCall(FAKE_CUPTI_EV_BUFFER_COMPLETED, 0, reinterpret_cast<uintptr_t>(buffer), size,
          valid_size);
  // The context and stream id arguments are always null and 0 here.
  completed(nullptr, 0, buffer, size, valid_size);
  LogCall(FAKE_CUPTI_EV_BUFFER_COMPLETED_DONE, 0, reinterpret_cast<uintptr_t>(buffer), size,
          valid_size);
  s.completions.fetch_add(1);
  s.in_flight.fetch_sub(1);
  return 0;
}

}  // namespace fake_cupti

using fake_cupti::AtPoint;
using fake_cupti::Forced;
using fake_cupti::LogCall;
using fake_cupti::S;
using fake_cupti::State;

extern "C" {

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_ENABLE, kind);
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_ENABLE);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Kind 0 (INVALID) and kinds at or beyond COUNT are rejected without changing state.
    if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) {
      r = CUPTI_ERROR_INVALID_KIND;
    } else {
      // kind_count counts distinct enabled kinds, so enabling the same kind twice counts it once.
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
      // Disabling a kind that is already off leaves kind_count unchanged. Disabling alone never
      // sets quiesced.
      if (s.kinds[kind]) --s.kind_count;
      s.kinds[kind] = false;
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_DISABLE, r, kind);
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
    // A null in either slot keeps the previously registered pair.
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
    // Buffers are collected under mu and completed after it is released, because CompleteBuffer
    // takes mu itself and calls the client.
    std::vector<uint8_t*> to_complete;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.completed == nullptr) {
        r = CUPTI_ERROR_INVALID_OPERATION;
      } else {
        for (const fake_cupti::HeldBuffer& h : s.held) {
          // An unforced flush checks only filled, so a buffer with an override but no records is
          // skipped.
          if ((flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) != 0 || h.filled > 0) {
            to_complete.push_back(h.data);
          }
        }
      }
    }
    // When no callbacks are registered, to_complete is empty and this loop does nothing.
    fake_cupti::t_in_flush = true;
    for (uint8_t* b : to_complete) {
      // A buffer completed by another thread in between makes CompleteBuffer return -1. `done`
      // counts only delivered completions.
      if (fake_cupti::CompleteBuffer(b, false, false, 0) == 0) ++done;
    }
    fake_cupti::t_in_flush = false;
    if (r == CUPTI_SUCCESS) {
      AtPoint(FAKE_CUPTI_AT_FLUSH_RETURN, flag);
      if ((flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) != 0) {
        std::lock_guard<std::mutex> lock(s.mu);
        // Quiescence needs both a forced flush and zero enabled kinds at its return; it is checked
        // after the latch.
        if (s.kind_count == 0) s.quiesced = true;
      }
    }
  }
  LogCall(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL, r, flag, done);
  return static_cast<CUptiResult>(r);
}

#ifndef FAKE_CUPTI_WITHOUT_GET_NEXT_RECORD
CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
  AtPoint(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, reinterpret_cast<uintptr_t>(buffer));
  // The record out-parameter serves as a byte cursor that NextRecord advances through the buffer.
  uint8_t** pos = reinterpret_cast<uint8_t**>(record);
  // The record pointer's values before and after go into the log. A null record address logs 0 for
  // both.
  const uintptr_t before = record != nullptr ? reinterpret_cast<uintptr_t>(*record) : 0;
  uint32_t r = Forced(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD);
  // A forced failure skips the walk, so *record is left unchanged.
  if (r == CUPTI_SUCCESS) r = fake_cupti::NextRecord(buffer, validBufferSizeBytes, pos);
  const uintptr_t after = record != nullptr ? reinterpret_cast<uintptr_t>(*record) : 0;
  LogCall(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, r, reinterpret_cast<uintptr_t>(buffer),
          validBufferSizeBytes, before, after);
  return static_cast<CUptiResult>(r);
}
#endif

int fake_cupti_kind_enabled(uint32_t kind) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Bounds are checked before indexing kinds.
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

uint32_t fake_cupti_outstanding_buffers(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return static_cast<uint32_t>(S().held.size());
}

uint8_t* fake_cupti_outstanding_buffer(uint32_t i) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Index i follows request order, because held is only appended at the back.
  return i < S().held.size() ? S().held[i].data : nullptr;
}

// Returns 0 for a pointer that is neither held nor the foreign area.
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

// These counters are atomics read without mu.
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
  // -3 for a null record, or for one too short to hold its 4-byte kind.
  if (record == nullptr || size < sizeof(uint32_t)) return -3;
  uint32_t kind;
  // memcpy reads the kind without assuming the caller's record is aligned.
  memcpy(&kind, record, sizeof(kind));
  // The size must be exactly the size fixed for that kind.
  if (size != fake_cupti::RecordSize(kind)) return -3;
  std::lock_guard<std::mutex> lock(S().mu);
  size_t capacity;
  size_t* filled;
  if (!fake_cupti::FindTarget(&buffer, &capacity, &filled)) return -1;
  // Checking filled > capacity first keeps the subtraction from wrapping. Example: capacity 64,
  // filled 48 and size 24 leave 16 bytes, giving -2.
  if (*filled > capacity || capacity - *filled < size) return -2;
  memcpy(buffer + *filled, record, size);
  *filled += size;
  return 0;
}

int fake_cupti_append_sample(uint8_t* buffer, uint32_t kind, uint64_t seed, const char* name) {
  // An 8-aligned 1024-byte scratch buffer. A kind whose record does not fit makes make_record
  // return 0, reported as -3.
  alignas(8) uint8_t record[1024];
  const size_t size = fake_cupti_make_record(kind, seed, name, record, sizeof(record));
  if (size == 0) return -3;
  return fake_cupti_append_record(buffer, record, size);
}

}  // extern "C"
