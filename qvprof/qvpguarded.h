// Helpers of the profiler core for driving its parts: an operation of a
// part never throws through the core, and a failed undo is only logged.
#pragma once

#include <exception>
#include <string>

#include "qvprof/qvpregistry.h"
#include "qvprof/status.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

// Runs one operation of a part, turning an exception into a FAILURE status:
// the profiler's operations report failures, they never throw.
template <typename F>
Status guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Status(error::FAILURE, std::string(what) + " failed: " + e.what());
  } catch (...) {
    return Status(error::FAILURE, std::string(what) + " failed");
  }
}

// Undoes one step of a failed transition; a failure here is only logged.
inline void undo(QVPDataCollectorBase* c, Status (QVPDataCollectorBase::*op)(), const char* what) {
  if (c == nullptr) return;
  Status s = guarded(what, [&] { return (c->*op)(); });
  LOG_IF_FAILED(ERROR, s, what << " failed while undoing a failed transition!");
}

}  // namespace qvprofiler
