// The cgroup target of CPU sampling ("CgroupDir"): opening the directory
// whose tasks the perf events follow, and explaining why the kernel refuses
// one.
#pragma once

#include <string>

#include "qvprof/status.h"

namespace qvprofiler {

class PerfSys;

// Opens `dir` as a cgroup target: a directory (opened read-only and
// close-on-exec, without blocking on anything else) of a cgroup file system,
// version 2 or 1. Returns OK with the descriptor in *fd, or INVALID_ARGUMENT
// naming the directory (logged at ERROR) with *fd left at -1.
Status open_cgroup_dir(const std::string& dir, PerfSys* sys, int* fd);

// The message of a perf_event_open that failed with `err` on the cgroup
// target `dir`. The kernel answers EBADF or ENOENT for a directory it does
// not accept as a perf cgroup (for example of a version-1 hierarchy without
// the perf_event controller, or the root of a hierarchy); the message then
// says so and names the directory.
std::string cgroup_open_failure(const std::string& dir, int err);

}  // namespace qvprofiler
