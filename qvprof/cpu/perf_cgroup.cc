#include "qvprof/cpu/perf_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/utils/ownfds.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

Status open_cgroup_dir(const std::string& dir, PerfSys* sys, int* fd) {
  *fd = -1;
  // O_DIRECTORY: anything but a directory (a FIFO would block here) fails
  // at once.
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    const int err = errno;
    LOG(ERROR) << "Opening cgroup directory " << quoted_text(dir) << " failed with "
               << strerror(err);
    return Status(error::INVALID_ARGUMENT,
                  "Cannot open cgroup directory " + quoted_text(dir) + ": " + strerror(err));
  }
  // Any other directory is taken by configure and refused by the kernel only
  // when the capture starts, with a bare "Bad file descriptor".
  struct statfs fs;
  if (sys->FstatFs(d, &fs) == 0 && fs.f_type != CGROUP2_SUPER_MAGIC &&
      fs.f_type != CGROUP_SUPER_MAGIC) {
    close(d);
    const std::string what = "Cgroup directory " + quoted_text(dir) +
                             " is not a cgroup the kernel accepts: it is not on a cgroup file "
                             "system (such as below /sys/fs/cgroup)";
    LOG(ERROR) << what;
    return Status(error::INVALID_ARGUMENT, what);
  }
  note_own_fd(d);
  *fd = d;
  return Status::OK();
}

std::string cgroup_open_failure(const std::string& dir, int err) {
  if (err == EBADF || err == ENOENT) {
    return "Cgroup directory " + quoted_text(dir) +
           " is not a cgroup the kernel accepts for perf events: " + strerror(err);
  }
  return std::string(strerror(err)) + " (perf events of cgroup directory " + quoted_text(dir) +
         ")";
}

}  // namespace qvprofiler
