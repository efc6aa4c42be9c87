// The record helpers a perf capture made for itself (QVPPerfHandler::start,
// qvpperfhandler.h), listed for the profiler core, which covers each of them
// across forks and counts what they drop.
//
// Threads: set_own_helpers runs on the thread that starts and stops the
// capture (and in its destructor); own_helpers may be called from any
// thread, the forking thread among them; after_fork_in_child runs in a
// forked child, on its only thread.
//
// Locks: one mutex of its own, a leaf held only to swap or copy the list
// (never while a helper is destroyed or reset). In a forked child a thread
// of the parent may have held it at the fork: after_fork_in_child makes it
// anew without locking it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprofiler {

class PerfOwnHelpers {
 public:
  PerfOwnHelpers() = default;
  PerfOwnHelpers(const PerfOwnHelpers&) = delete;
  PerfOwnHelpers& operator=(const PerfOwnHelpers&) = delete;

  // Replaces the list. In a forked child, the helpers it replaces (those of
  // the parent's capture, forgotten here) are reset first: they hold the
  // parent's records, which are not this process's to write. The old
  // helpers are let go outside the lock.
  void set_own_helpers(std::vector<std::shared_ptr<QVPBufferRecordHelper>> helpers);
  // Shares of the helpers listed now.
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> own_helpers() const;
  // In a forked child: makes the lock anew and notes that the helpers
  // listed are the parent's.
  void after_fork_in_child();

 private:
  // Replaced under the lock so the fork handler can list them from any
  // thread.
  mutable std::mutex m_helpers_lock;
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> m_own_helpers;
  // Set in a forked child: the helpers above hold the parent's records
  // until they are reset.
  bool m_helpers_from_parent = false;
};

}  // namespace qvprofiler
