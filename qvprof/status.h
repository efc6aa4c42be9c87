// Result value of every fallible operation in the profiler.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace qvprofiler {
namespace error {

enum Code : int32_t {
  OK = 0,
  INVALID_ARGUMENT = 1,
  UNSUPPORTED = 2,
  FAILED_PRECONDITION = 3,
  PERMISSION_DENIED = 4,
  UNIMPLEMENTED = 5,
  INSUFFICIENT_RESOURCES = 6,
  FAILURE = 7,
  END_OF_DATA = 8,
  NUM_ERROR_CODES = 9,
};

}  // namespace error

class Status {
 public:
  Status() : code_(error::OK), msg_("OK") {}
  Status(error::Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  // A status from a code alone carries the code's name as its message.
  explicit Status(error::Code code) : code_(code), msg_(code_name(code)) {}

  Status(const Status&) = default;
  Status(Status&&) = default;
  Status& operator=(const Status&) = default;
  Status& operator=(Status&&) = default;

  bool ok() const { return code_ == error::OK; }
  static Status OK() { return Status(); }

  error::Code code() const { return code_; }
  const std::string& message() const { return msg_; }

  // Two statuses are equal when code and message both match.
  bool operator==(const Status& o) const { return code_ == o.code_ && msg_ == o.msg_; }
  bool operator!=(const Status& o) const { return !(*this == o); }

  static const char* code_name(error::Code code) {
    switch (code) {
      case error::OK: return "OK";
      case error::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
      case error::UNSUPPORTED: return "UNSUPPORTED";
      case error::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
      case error::PERMISSION_DENIED: return "PERMISSION_DENIED";
      case error::UNIMPLEMENTED: return "UNIMPLEMENTED";
      case error::INSUFFICIENT_RESOURCES: return "INSUFFICIENT_RESOURCES";
      case error::FAILURE: return "FAILURE";
      case error::END_OF_DATA: return "END_OF_DATA";
      default: return "UNKNOWN";
    }
  }

  error::Code code_;
  std::string msg_;
};

// A status prints as its message alone.
inline std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.msg_; }

}  // namespace qvprofiler
