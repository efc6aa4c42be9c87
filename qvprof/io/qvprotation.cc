/*
 * Reads the rotation period from the environment and derives wall-clock due times for trace-file
 * rotation, in nanoseconds.
 */
#include "qvprof/io/qvprotation.h"

#include <cstdlib>
#include <string>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {
constexpr uint64_t kNanosPerSecond = 1000000000ull;
constexpr uint64_t kNanosPerMinute = 60 * kNanosPerSecond;
}  // namespace

uint32_t read_rotation_duration() {
  // Kept only to quote the raw text in the zero warning.
  const char* v = getenv("QVP_FILE_ROTATION_DURATION_SECONDS");
  std::string warning;
  const uint32_t n = get_env_value_as<uint32_t>("QVP_FILE_ROTATION_DURATION_SECONDS",
                                                kDefaultRotationSeconds, &warning);
  if (n != 0 && !warning.empty()) LOG(WARNING) << warning;
  if (n == 0) {
    LOG(WARNING) << "QVP_FILE_ROTATION_DURATION_SECONDS='" << quoted_text(v)
                 << "' is not a positive number of seconds; using the default of "
                 << kDefaultRotationSeconds << " s";
    return kDefaultRotationSeconds;
  }
  return n;
}

uint64_t first_rotation_time(uint64_t now, uint32_t period_s) {
  // Rounds up to the next whole minute even when now falls on one: now=120 s with a 60 s period
  // gives 180 s+60 s=240 s.
  return (now / kNanosPerMinute + 1) * kNanosPerMinute +
         static_cast<uint64_t>(period_s) * kNanosPerSecond;
}

uint64_t next_rotation_time(uint64_t due, uint64_t now, uint32_t period_s) {
  const uint64_t period = static_cast<uint64_t>(period_s) * kNanosPerSecond;
  // Skips missed periods: due=100 s, now=350 s, period 60 s gives 100+(250/60+1)*60=400 s.
  return due + ((now - due) / period + 1) * period;
}

}  // namespace qvprofiler
