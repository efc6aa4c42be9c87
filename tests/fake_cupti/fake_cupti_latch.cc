/*
 * Holds threads at armed points until the test releases them. A test arms a point with a count and
 * an argument to match, and AtPoint then holds up to that many matching callers on latch_cv, each
 * counted in held, while the test polls held or blocks in fake_cupti_latch_wait. Releasing bumps
 * the point's generation, which every held thread is watching, and disarms the point. A held
 * thread that sees no new generation before the latch timeout adds one to latch_timeouts and goes
 * on.
 */
#include "tests/fake_cupti/fake_cupti_latch.h"

#include <chrono>
#include <mutex>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_state.h"

namespace fake_cupti {

void AtPoint(int point, uint64_t arg0) {
  State& s = S();
  // An unarmed point returns after this one atomic load. A point whose count ran out keeps its bit
  // until it is released or re-armed, so remaining is checked again under the lock.
  if ((s.armed.load() & (uint64_t{1} << point)) == 0) return;
  std::unique_lock<std::mutex> lock(s.latch_mu);
  Latch& l = s.latches[point];
  if (l.remaining == 0 || (l.match != FAKE_CUPTI_ANY && l.match != arg0)) return;
  --l.remaining;
  ++l.held;
  if (l.first_tid == 0) l.first_tid = Tid();
  // Only fake_cupti_latch_release changes the generation, so re-arming a point does not free the
  // threads already held there.
  const uint64_t generation = l.generation;
  // Wakes a test blocked in fake_cupti_latch_wait, whose predicate reads held.
  s.latch_cv.notify_all();
  const bool released =
      s.latch_cv.wait_for(lock, std::chrono::milliseconds(s.latch_timeout_ms.load()),
                          [&] { return l.generation != generation; });
  if (!released) s.latch_timeouts.fetch_add(1);
  if (l.held > 0) --l.held;
}

}  // namespace fake_cupti

using fake_cupti::S;
using fake_cupti::State;

extern "C" {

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

// Returns 1 once at least n threads are held at the point, and 0 if the timeout passes first. It
// relies on AtPoint notifying after each new hold.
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
  // first_tid is the first thread held since the last arm. It reads as 0 whenever nobody is held.
  return S().latches[point].held > 0 ? S().latches[point].first_tid : 0;
}

void fake_cupti_latch_release(int point) {
  if (point < 0 || point >= fake_cupti::kNumPoints) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.latch_mu);
  fake_cupti::Latch& l = s.latches[point];
  // Zeroing remaining stops later arrivals from being held, even one that passed the armed-bit
  // check just before the bit is cleared.
  l.remaining = 0;
  ++l.generation;
  s.armed.fetch_and(~(uint64_t{1} << point));
  s.latch_cv.notify_all();
}

void fake_cupti_set_latch_timeout_ms(uint32_t timeout_ms) { S().latch_timeout_ms.store(timeout_ms); }

uint64_t fake_cupti_latch_timeouts(void) { return S().latch_timeouts.load(); }

}  // extern "C"
