#include "qvprof/utils/logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "qvprof/utils/localtime.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

const char* const LOG_LVL_TO_NAME[NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR", "FATAL",
                                                     "SILENT"};

LogMessage::LogMessage(const char* filename, int lineno, int severity)
    : file_(filename), lineno_(lineno), lvl_(severity < 0 ? 0 : (severity > 4 ? 4 : severity)) {}

namespace {

// A log threshold read from the environment as an int (a number beyond its
// range reads as the nearest bound), with the warning about text that is not
// a number or out of range. The warning cannot be logged while the threshold is being
// read (logging asks for the threshold), so it is logged afterwards.
struct Threshold {
  explicit Threshold(const char* name)
      : level(get_env_value_as<int32_t>(name, 0, &warning)) {}

  int get() {
    if (!warning.empty() && !warned.exchange(true)) LOG(WARNING) << warning;
    return level;
  }

  std::string warning;
  const int level;
  std::atomic<bool> warned{false};
};

// Read when first used and never destroyed: messages may be logged during
// exit-time destruction. No function-local static: its initialisation takes
// a lock of the C++ runtime that a fork leaves held when another thread was
// initialising it, and a forked child logs. Two threads that race to read a
// threshold first each read it; one copy is kept.
Threshold& threshold_of(std::atomic<Threshold*>& slot, const char* name) {
  Threshold* t = slot.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  Threshold* fresh = new Threshold(name);
  if (slot.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *t;
}

std::atomic<Threshold*> g_min_level{nullptr};
std::atomic<Threshold*> g_max_vlog{nullptr};

}  // namespace

int LogMessage::min_log_level() {
  return threshold_of(g_min_level, "QVPROF_MIN_LOG_LEVEL").get();
}

int LogMessage::max_vlog_level() {
  return threshold_of(g_max_vlog, "QVPROF_MAX_VLOG_LEVEL").get();
}

LogMessage::~LogMessage() {
  if (lvl_ >= min_log_level()) generate_msg();
}

void LogMessage::generate_msg() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // No localtime_r and no stdio here: a line may be logged in a forked
  // child, where either's lock may have been left held by a thread of the
  // parent.
  const CivilTime t = local_civil_time(now / 1000000000);
  char timebuf[32];
  snprintf(timebuf, sizeof(timebuf), "%02d:%02d:%02d.%03ld", t.hour, t.minute, t.second,
           static_cast<long>((now / 1000000) % 1000));

  std::ostringstream line;
  line << "LOG(" << LOG_LVL_TO_NAME[lvl_] << ") [ " << timebuf << " ] @ " << file_ << ":"
       << lineno_ << "| " << str() << "\n";
  const std::string text = line.str();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // nowhere to log to
    }
  }
}

LogMessageFatal::LogMessageFatal(const char* filename, int lineno)
    : LogMessage(filename, lineno, FATAL) {}

LogMessageFatal::~LogMessageFatal() {
  generate_msg();
  abort();
}

}  // namespace qvprofiler
