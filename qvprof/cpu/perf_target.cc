/*
 * Checks the CPU setting against the machine and turns the errno of a failed perf_event_open into
 * a message naming the setting at fault.
 */
#include "qvprof/cpu/perf_target.h"

#include <errno.h>

#include <cstring>

namespace qvprofiler {

Status check_cpu_setting(int32_t cpu, uint32_t cpus) {
  // With 8 CPUs, -1 and 0 to 7 pass; 8 or -2 fail.
  if (cpu == -1 || (cpu >= 0 && static_cast<uint32_t>(cpu) < cpus)) return Status::OK();
  return Status(error::INVALID_ARGUMENT,
                "Invalid CPU " + std::to_string(cpu) + ": this machine has CPUs 0 to " +
                    std::to_string(cpus - 1) + " (-1 samples every CPU)");
}

std::string target_open_failure(int32_t pid, int cpu, int err) {
  const std::string why = strerror(err);
  if (err == ESRCH) {
    return "PID " + std::to_string(pid) + " names no process or thread: " + why;
  }
  if (err == ENODEV) return "CPU " + std::to_string(cpu) + " cannot be sampled: " + why;
  return why;
}

}  // namespace qvprofiler
