// When a writer rotates its trace file: the period, read once from
// QVP_FILE_ROTATION_DURATION_SECONDS, and the wall-clock times at which
// rotations fall due. The writer thread (qvpwriterthread.h) asks the clock
// against these times; the switch from one file to the next is
// QVPWriterFile::rotate_file.
//
// Free functions, no state and no locks. read_rotation_duration reads the
// environment and may log a warning (it runs when a writer is made, on the
// thread that makes it); the times are arithmetic only and allocate
// nothing, for the writer thread and whoever starts it.
#pragma once

#include <cstdint>

namespace qvprofiler {

// Rotation period used when QVP_FILE_ROTATION_DURATION_SECONDS is unset or
// unusable: 365 days.
constexpr uint32_t kDefaultRotationSeconds = 31536000;

// The rotation period from QVP_FILE_ROTATION_DURATION_SECONDS, read like
// every other number ("60s", "+60" and "60 " are 60; text without digits
// keeps the default; a number beyond 32 bits is limited to 4294967295). A
// result of 0 (also from a negative number) would make every turn a
// rotation, so it falls back to the default, with one warning either way.
uint32_t read_rotation_duration();

// The first due time of a writer first started at `now`: the next whole
// minute plus one period. Nanoseconds of the wall clock.
uint64_t first_rotation_time(uint64_t now, uint32_t period_s);

// The due time that follows a rotation due at `due` and handled at `now`
// (now >= due): after a long pause every period that has passed is
// skipped, so that it makes one rotation, not one per missed period.
uint64_t next_rotation_time(uint64_t due, uint64_t now, uint32_t period_s);

}  // namespace qvprofiler
