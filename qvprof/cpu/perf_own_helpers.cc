#include "qvprof/cpu/perf_own_helpers.h"

#include <new>

namespace qvprofiler {

void PerfOwnHelpers::set_own_helpers(std::vector<std::shared_ptr<QVPBufferRecordHelper>> helpers) {
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> old;
  {
    std::lock_guard<std::mutex> lock(m_helpers_lock);
    old.swap(m_own_helpers);
    m_own_helpers = std::move(helpers);
  }
  if (m_helpers_from_parent) {
    // Helpers of a capture forgotten in a forked child still hold the
    // parent's records: they are dropped, not handed to this process's
    // writer.
    for (auto& h : old) h->rebuild_in_child();
    m_helpers_from_parent = false;
  }
  // The old helpers (and their stall lines) go here, outside the lock.
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> PerfOwnHelpers::own_helpers() const {
  std::lock_guard<std::mutex> lock(m_helpers_lock);
  return m_own_helpers;
}

void PerfOwnHelpers::after_fork_in_child() {
  // A thread of the parent may have held the lock at the fork.
  new (&m_helpers_lock) std::mutex();
  m_helpers_from_parent = !m_own_helpers.empty();
}

}  // namespace qvprofiler
