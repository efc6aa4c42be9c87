// Opening a capture's perf events: the process-wide check that this process
// may open perf events at all, and one group of events (one per setting, the
// first the group leader) for one CPU, on a process or cgroup target.
//
// Functions without state: no lock taken. They run on the thread that
// starts the capture. The events open_event_group opens are the caller's
// (the perf handler's), close-on-exec; close_perf_fds closes them with
// close(2) alone, no ioctl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/status.h"

namespace qvprofiler {

class PerfSys;

// Opens and closes one counting software event for every process on the
// calling CPU (CPU 0 when getcpu fails). OK with an INFO line when the
// kernel accepts it; otherwise FAILURE with the system's text, logged at
// ERROR together with the attribute (`sample_type` only names the capture's
// sample type in that line).
Status probe_perf_access(PerfSys* sys, uint64_t sample_type);

// Opens one event per entry of `configs` on CPU `cpu`, in order, all in one
// group: the first (disabled) leads, the others follow it. The target is
// "PID" pid, or the cgroup directory open at cgroup_fd (named cgroup_dir in
// messages and log lines) when that is not -1; inherit sets the
// attributes' inherit bit. Appends the opened events to fd. On the first
// refusal closes every descriptor in fd (also those it held before), and
// returns FAILURE whose message names the refused target (perf_target.h,
// perf_cgroup.h) or, for `builtin` settings ("EventConfigs" left empty)
// that this machine lacks, the event (builtin_event_failure), logged at
// ERROR with the attribute. `sample_type` only names the capture's sample
// type in log lines.
Status open_event_group(PerfSys* sys, const std::vector<CaptureConfig>& configs, bool builtin,
                        bool inherit, int64_t cgroup_fd, const std::string& cgroup_dir,
                        uint64_t sample_type, int pid, int cpu, std::vector<PerfConfFD>& fd);

// Closes every descriptor in *fds (close only) and empties it.
void close_perf_fds(PerfSys* sys, std::vector<PerfConfFD>* fds);

}  // namespace qvprofiler
