// Log lines on standard error, with a minimum level and a verbose level that
// are each read once per process from the environment.
#pragma once

#include <sstream>
#include <string>

#include "qvprof/status.h"

namespace qvprofiler {

constexpr int INFO = 0;
constexpr int WARNING = 1;
constexpr int ERROR = 2;
constexpr int FATAL = 3;
constexpr int SILENT = 4;
constexpr int NUM_SEVERITIES = 5;

extern const char* const LOG_LVL_TO_NAME[NUM_SEVERITIES];

class LogMessage : public std::ostringstream {
 public:
  LogMessage(const char* filename, int lineno, int severity);
  virtual ~LogMessage();

  // The process's verbose level (QVPROF_MAX_VLOG_LEVEL), read on first use.
  static int max_vlog_level();
  // The process's minimum level (QVPROF_MIN_LOG_LEVEL), read on first use.
  static int min_log_level();

 protected:
  void generate_msg();

 private:
  const char* file_;
  int lineno_;
  int lvl_;
};

class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* filename, int lineno);
  [[noreturn]] virtual ~LogMessageFatal();
};

// Turns a streamed LogMessage into void for the conditional in VLOG; '&'
// binds more loosely than '<<' and more tightly than '?:'.
struct LogMessageVoidify {
  void operator&(const std::ostream&) const {}
};

template <typename T>
class QVPHex {
 public:
  explicit QVPHex(const T& t) : t_(t) {}
  operator std::string() const {
    std::ostringstream os;
    os << *this;
    return os.str();
  }
  friend std::ostream& operator<<(std::ostream& os, const QVPHex& h) {
    // Unary plus prints a one-byte T as a number rather than a character.
    os << std::hex << +h.t_ << std::dec;
    return os;
  }

 private:
  const T& t_;
};

template <typename T>
QVPHex<T> AsHex(const T& t) {
  return QVPHex<T>(t);
}

}  // namespace qvprofiler

// __FILE__ is relative to the source root: the build maps the root prefix away.
#define LOG(severity) ::qvprofiler::LogMessage(__FILE__, __LINE__, (severity))

// Tests the verbose level before anything else: when it is too low the
// streamed operands are not evaluated. An expression, so that it nests in
// an unbraced if/else without ambiguity.
#define VLOG(n)                                                   \
  (::qvprofiler::LogMessage::max_vlog_level() < (n))              \
      ? (void)0                                                   \
      : ::qvprofiler::LogMessageVoidify() &                       \
            ::qvprofiler::LogMessage(__FILE__, __LINE__, ::qvprofiler::INFO)

#define LOG_IF_FAILED(severity, status, text)                                  \
  do {                                                                         \
    const ::qvprofiler::Status& qvp_log_status_ = (status);                    \
    if (!qvp_log_status_.ok()) {                                               \
      LOG(severity) << "Status check failed " << text << " status= " << qvp_log_status_; \
    }                                                                          \
  } while (0)
