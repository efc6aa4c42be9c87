/*
 * Caches the local offset from UTC in an atomic, filled at library load and by refresh unless the
 * child flag is set. Epoch seconds become civil fields by adding that offset and doing integer
 * calendar arithmetic, so formatting never touches the time-zone lock.
 */
#include "qvprof/utils/localtime.h"

#include <atomic>

namespace qvprofiler {

namespace {

std::atomic<int64_t> g_offset_s{0};
std::atomic<bool> g_frozen{false};

int64_t offset_now() {
  const time_t now = time(nullptr);
  struct tm tm_buf;
  // If localtime_r fails the offset is 0, so times then show as UTC.
  if (localtime_r(&now, &tm_buf) == nullptr) return 0;
  return static_cast<int64_t>(tm_buf.tm_gmtoff);
}

// Computed when the library is loaded, before any thread of the profiler
// exists.
const bool g_initialised = [] {
  g_offset_s.store(offset_now(), std::memory_order_relaxed);
  return true;
}();

// Rounds toward negative infinity, unlike plain division: floor_div(-1, 86400) is -1, so one
// second before the epoch lands on the previous day with rest 86399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

CivilTime civil_time(int64_t secs, int64_t offset_s) {
  const int64_t t = secs + offset_s;
  const int64_t days = floor_div(t, 86400);
  const int64_t rest = t - days * 86400;
  CivilTime c{};
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  // Days since 1970-01-01 to year/month/day (era-based conversion of the
  // proleptic Gregorian calendar, eras of 400 years starting on March 1st).
  const int64_t z = days + 719468;
  // Trace for days = 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1,
  // month 1 and year 369 + 1600 + 1 = 1970. The plus one applies because March-based years end in
  // February.
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

CivilTime local_civil_time(int64_t secs) {
  (void)g_initialised;
  return civil_time(secs, g_offset_s.load(std::memory_order_relaxed));
}

void refresh_local_time_offset() {
  if (g_frozen.load(std::memory_order_relaxed)) return;
  g_offset_s.store(offset_now(), std::memory_order_relaxed);
}

int64_t local_time_offset() { return g_offset_s.load(std::memory_order_relaxed); }

void freeze_local_time_offset_in_child() { g_frozen.store(true, std::memory_order_relaxed); }

}  // namespace qvprofiler
