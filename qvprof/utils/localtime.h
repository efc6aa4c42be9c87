// Local time for log lines and time texts without the C library's time-zone
// lock. localtime_r takes a process-wide lock that fork leaves held when
// another thread was inside it: a forked child that formats a local time
// afterwards waits for ever. Here the offset of local time from UTC is
// computed with localtime_r only on paths that never run in a fork handler
// or in a forked child (library load, configure and start in the process
// that loaded the profiler); every formatting applies that offset with
// plain arithmetic.
#pragma once

#include <cstdint>
#include <ctime>

namespace qvprofiler {

// Broken-down civil time (proleptic Gregorian), like struct tm's fields but
// with the real year and month 1..12.
struct CivilTime {
  int64_t year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// The civil time `secs` seconds after the epoch, plus `offset_s`.
CivilTime civil_time(int64_t secs, int64_t offset_s);

// Local time of `secs` with the offset in force (see below). Takes no lock.
CivilTime local_civil_time(int64_t secs);

// Computes the local offset from UTC again, for the current time zone
// (TZ). Takes the C library's time-zone lock: never call it from a fork
// handler or in a forked child. Does nothing in a forked child.
void refresh_local_time_offset();

// The offset in force, seconds east of UTC.
int64_t local_time_offset();

// Marks this process as a forked child: the offset is kept as inherited
// from then on. Async-signal-safe.
void freeze_local_time_offset_in_child();

}  // namespace qvprofiler
