// The fake CUPTI's call log: an array of FakeCuptiCall entries in a
// MAP_SHARED mapping, so that processes forked after the library was loaded
// write into the same log (or in the file named by FAKE_CUPTI_LOG_FILE).
#pragma once

#include <stdint.h>

#include "tests/fake_cupti/fake_cupti_control.h"

namespace fake_cupti {

// Counts one call of code and, when the code is in the log mask, appends an
// entry with the caller's pid and tid.
void LogCall(int code, uint32_t result, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
             uint64_t a3 = 0);

// Empties the log and its counters (no concurrent writers allowed).
void ResetLog();

// Kernel thread id of the caller.
int32_t Tid();

}  // namespace fake_cupti
