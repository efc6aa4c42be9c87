// Process-wide values made on first use without a function-local static.
//
// The first use of a function-local static takes a guard lock of the C++
// runtime while it initialises the value. A fork while another thread holds
// it leaves it held in the child, whose first use then waits for ever: a
// forked child's path and the profiler's threads never reach such a static.
// These take no lock. Two threads that race to make a value first each make
// one and one is kept, so they suit values that are cheap to make and
// objects without state of their own worth keeping apart.
#pragma once

#include <atomic>
#include <cstddef>

namespace qvprofiler {

// The object in `slot` (a namespace-scope atomic, constant-initialised to
// null), made by `make` (returning a new T) when there is none yet. Never
// deleted.
template <typename T, typename Make>
T* made_on_first_use(std::atomic<T*>& slot, Make make) {
  T* t = slot.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  T* fresh = make();
  if (slot.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return t;
}

// The system page size.
size_t system_page_size();

}  // namespace qvprofiler
