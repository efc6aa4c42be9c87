// The process and CPU that CPU sampling targets ("PID" and "CPU"): checking
// "CPU" against this machine, and explaining why the kernel refuses a target.
#pragma once

#include <cstdint>
#include <string>

#include "qvprof/status.h"

namespace qvprofiler {

// OK for a "CPU" of -1 (every CPU) or 0 to cpus - 1; INVALID_ARGUMENT naming
// the setting and its value for any other.
Status check_cpu_setting(int32_t cpu, uint32_t cpus);

// The message of a perf_event_open for "PID" pid on CPU cpu that failed
// with err: a process or thread that does not exist, or a CPU that cannot
// be sampled, is named by its setting and value; other errors give the
// system's text.
std::string target_open_failure(int32_t pid, int cpu, int err);

}  // namespace qvprofiler
