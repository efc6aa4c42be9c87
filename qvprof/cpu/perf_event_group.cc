/*
 * Opens a capture's perf events through PerfSys. probe_perf_access opens one software CPU-clock
 * event and closes it at once, as a check that events can be opened at all. open_event_group opens
 * one event per CaptureConfig on one CPU and chains them into a group led by the first descriptor,
 * recording each in a PerfConfFD. On the first refusal it closes every descriptor in the output
 * vector through close_perf_fds, logs the attribute decoded by the perf_helpers functions at
 * ERROR, and returns FAILURE.
 */
#include "qvprof/cpu/perf_event_group.h"

#include <errno.h>

#include <cstring>

#include "qvprof/cpu/perf_cgroup.h"
#include "qvprof/cpu/perf_helpers.h"
#include "qvprof/cpu/perf_target.h"
#include "qvprof/cpu/perfsys.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

Status probe_perf_access(PerfSys* sys, uint64_t sample_type) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.exclude_kernel = 1;
  unsigned cpu = 0;
  // Whatever GetCpu left in cpu on failure, the open falls back to CPU 0.
  if (sys->GetCpu(&cpu) != 0) {
    VLOG(1) << "getcpu call failed, trying cpu 0" << strerror(errno);
    cpu = 0;
  }
  // A pid of -1 with one CPU asks for an event counting every process on that CPU; the descriptor
  // serves only as a check.
  const int fd = sys->PerfEventOpen(&attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    // errno is saved before strerror and the log calls, which may overwrite it.
    const int err = errno;
    const std::string msg = strerror(err);
    LOG(ERROR) << "Failed to open perf handle! " << msg << " size of perfstruct=" << kPerfAttrSize
               << " enum=" << kPerfAttrSize << " errno=" << err;
    LOG(ERROR) << "PID=" << -1 << ", CPU=" << cpu << ", type=" << decode_perf_event_type(attr.type)
               << ", config=" << decode_perf_config(attr.type, attr.config)
               << ", sample_type= " << decode_sample_type(sample_type)
               << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type);
    return Status(error::FAILURE, msg);
  }
  sys->Close(fd);
  LOG(INFO) << "Perf init succesful with FD=" << fd;
  return Status::OK();
}

Status open_event_group(PerfSys* sys, const std::vector<CaptureConfig>& configs, bool builtin,
                        bool inherit, int64_t cgroup_fd, const std::string& cgroup_dir,
                        uint64_t sample_type, int pid, int cpu, std::vector<PerfConfFD>& fd) {
  perf_event_attr attr;
  // A cgroup target replaces the pid with the cgroup directory's descriptor and adds
  // PERF_FLAG_PID_CGROUP, the form perf_event_open takes for a cgroup.
  int target = pid;
  unsigned long flags = PERF_FLAG_FD_CLOEXEC;
  // The target as log lines name it: a cgroup by its directory, not by the
  // descriptor handed to the kernel.
  std::string shown_target = "PID=" + std::to_string(pid);
  if (cgroup_fd != -1) {
    target = static_cast<int>(cgroup_fd);
    flags |= PERF_FLAG_PID_CGROUP;
    shown_target = "cgroup=" + quoted_text(cgroup_dir);
  }
  fd.reserve(fd.size() + configs.size());
  errno = 0;
  int group_leader = -1;
  for (size_t i = 0; i < configs.size(); ++i) {
    const CaptureConfig& c = configs[i];
    set_event_attr(c, &attr);
    // Only the leader starts disabled; the followers count only while their leader does, so
    // enabling the leader starts the whole group together.
    attr.disabled = group_leader == -1 ? 1 : 0;
    attr.inherit = inherit ? 1 : 0;
    // On the first pass group_leader is -1, so that event leads its own group. Later passes name
    // the leader's descriptor: with three settings whose first opens as fd 7, the second and third
    // are opened with group leader 7.
    const int efd = sys->PerfEventOpen(&attr, target, cpu, group_leader, flags);
    if (efd < 0) {
      const int err = errno;
      // On a cgroup target the bare text of errno would not say what was
      // refused; nor would it for a built-in event this machine lacks.
      std::string msg;
      // The message is chosen in this order: a cgroup target, then a built-in setting this machine
      // lacks, then the plain process or CPU refusal.
      if (cgroup_fd != -1) {
        msg = cgroup_open_failure(cgroup_dir, err);
      } else if (builtin && machine_lacks_event(err)) {
        msg = builtin_event_failure(i + 1, c, err);
      } else {
        msg = target_open_failure(pid, cpu, err);
      }
      LOG(ERROR) << "Failed to open perf handle! " << msg << " errno=" << err;
      errno = 0;
      // This also closes descriptors fd held before this call, not just this group's, and empties
      // fd.
      close_perf_fds(sys, &fd);
      LOG(ERROR) << shown_target << ", CPU=" << cpu
                 << ", type=" << decode_perf_event_type(attr.type)
                 << ", config=" << decode_perf_config(attr.type, attr.config)
                 << ", precise=" << attr.precise_ip
                 << ", sample_type=" << decode_sample_type(sample_type)
                 << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type)
                 << ", group leader= " << group_leader;
      return Status(error::FAILURE, msg);
    }
    VLOG(1) << "Opened perf_event at fd=" << efd << " with " << shown_target << ", CPU=" << cpu
            << ", type=" << decode_perf_event_type(attr.type)
            << ", config=" << decode_perf_config(attr.type, attr.config)
            << ", precise=" << attr.precise_ip
            << ", sample_type= " << decode_sample_type(sample_type)
            << ", branch_sample_type= " << decode_branch_sample_type(attr.branch_sample_type)
            << ", group leader= " << group_leader;
    // The PerfConfFD stores the values actually written into the attribute, so it matches what the
    // kernel was given.
    PerfConfFD d;
    d.config = attr.config;
    d.sampling_rate = attr.sample_period;
    d.config1 = attr.config1;
    d.config2 = attr.config2;
    d.type = attr.type;
    d.precise = attr.precise_ip;
    d.fd = efd;
    d.sample_type = attr.sample_type;
    fd.push_back(d);
    if (group_leader == -1) group_leader = efd;
  }
  return Status::OK();
}

// The descriptors are only closed; they are never disabled first. Because fds is emptied, a second
// call closes nothing.
void close_perf_fds(PerfSys* sys, std::vector<PerfConfFD>* fds) {
  for (const PerfConfFD& d : *fds) sys->Close(static_cast<int>(d.fd));
  fds->clear();
}

}  // namespace qvprofiler
