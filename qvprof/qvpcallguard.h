// Calls in progress through the exported annotation entry points.
//
// Instrumented libraries may call the entry points from their own threads
// at any time, also while the profiler is being destroyed at process exit.
// Each thread marks itself inside a call with a plain store into a slot of
// its own; the destroying thread, after unpublishing the profiler, forces a
// memory barrier on every thread of the process (membarrier) and then waits
// until no slot is marked. That keeps the per-call cost at two stores and
// a load, with no shared cache line written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvprofiler {

struct alignas(64) QVPCallSlot {
  std::atomic<uint32_t> inside{0};  // written by the owning thread only
  std::atomic<bool> owned{false};
  QVPCallSlot* next = nullptr;
};

namespace callguard_internal {
extern thread_local QVPCallSlot* t_slot;
// Set while this thread acquires its slot (which allocates).
extern thread_local bool t_acquiring;
// True when the process-wide barrier is not available: every call then
// marks itself with a sequentially consistent read-modify-write.
extern std::atomic<bool> g_needs_fence;
QVPCallSlot* acquire_slot();
}  // namespace callguard_internal

// Marks the calling thread inside an entry-point call for its lifetime.
// Whatever the caller reads after construction (the published profiler,
// with a sequentially consistent load) is read after the mark.
class QVPCallScope {
 public:
  QVPCallScope() {
    QVPCallSlot* s = callguard_internal::t_slot;
    if (s == nullptr) {
      // A signal handler that interrupted the thread's first call while it
      // acquired its slot: that call is under way, and allocating again
      // here could wait for ever. This call is nested and unmarked.
      if (callguard_internal::t_acquiring) {
        slot_ = nullptr;
        nested_ = true;
        return;
      }
      s = callguard_internal::acquire_slot();
    }
    slot_ = s;
    if (callguard_internal::g_needs_fence.load(std::memory_order_relaxed)) {
      nested_ = s->inside.fetch_add(1, std::memory_order_seq_cst) != 0;
    } else {
      const uint32_t before = s->inside.load(std::memory_order_relaxed);
      nested_ = before != 0;
      s->inside.store(before + 1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  ~QVPCallScope() {
    if (slot_ == nullptr) return;
    slot_->inside.store(slot_->inside.load(std::memory_order_relaxed) - 1,
                        std::memory_order_release);
  }
  QVPCallScope(const QVPCallScope&) = delete;
  QVPCallScope& operator=(const QVPCallScope&) = delete;

  // Whether the thread was inside a call already: a signal handler that
  // interrupted a call of its own thread makes another. Such a call may be
  // left unmarked (marked() false); it must touch nothing of the profiler.
  bool nested() const { return nested_; }
  bool marked() const { return slot_ != nullptr; }

 private:
  QVPCallSlot* slot_;
  bool nested_ = false;
};

namespace callguard_internal {
extern std::atomic<bool> g_producers_open;
}  // namespace callguard_internal

// Whether the profiler takes producer calls: opened when the profiler is
// created, closed first thing when it is destroyed (with a sequentially
// consistent store, before wait_for_calls).
void set_producers_open(bool open);

// Marks one producer call made from a thread the profiler does not own (an
// instrumented library's annotation, a collector callback such as a driver
// API callback) for its lifetime, and tells whether the profiler still
// lives. When alive() is false the call must return at once and touch
// nothing of the profiler or its collectors. While a scope that saw alive()
// exists, the profiler's exit-time stop waits for it and frees nothing such a
// call could reach. Cost: the call mark and one load.
class QVPProducerScope {
 public:
  // Out of line: the thread's call slot is reached from this library's own
  // code, never through another module's thread-local access.
  QVPProducerScope();
  bool alive() const { return alive_ && scope_.marked(); }

  QVPProducerScope(const QVPProducerScope&) = delete;
  QVPProducerScope& operator=(const QVPProducerScope&) = delete;

 private:
  QVPCallScope scope_;  // constructed first: the mark precedes the load
  bool alive_;
};

// Prepares the process-wide barrier; called once before the first call.
void init_call_guard();

// After the caller has unpublished what the calls use (with a sequentially
// consistent store): waits up to `limit`
// until no thread is inside a call. False when some call is still running.
bool wait_for_calls(std::chrono::milliseconds limit);

// In a forked child: the parent's other threads do not exist here, so their
// slots are freed and no call counts as running.
void reset_calls_in_child();

}  // namespace qvprofiler
