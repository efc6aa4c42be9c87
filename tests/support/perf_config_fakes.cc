/*
 * Fakes the kernel calls of the configure path. MapLimitSys opens real but inert descriptors, maps
 * anonymous memory up to a page limit while counting the maps, and reports any directory as
 * cgroup2; Software builds the event setting.
 */
#include "tests/support/perf_config_fakes.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "tests/support/perf_check.h"

namespace qvprof_test {

int MapLimitSys::PerfEventOpen(perf_event_attr*, pid_t, int, int, unsigned long) {
  return dup(2);
}

void* MapLimitSys::MapRing(int, size_t length) {
  // The allowed length is one metadata page plus max_pages data pages; with max_pages 8 and 4 KiB
  // pages that is up to 36864 bytes.
  if (length > (size_t{max_pages_} + 1) * PageSize()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  ++maps_;
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

int MapLimitSys::FstatFs(int fd, struct statfs* out) {
  const int rc = PerfSys::FstatFs(fd, out);
  if (rc == 0 && !real_fs_type) out->f_type = CGROUP2_SUPER_MAGIC;
  return rc;
}

qvprofiler::ConfigMap Software(qvprofiler::ConfigMap extra) {
  extra["EventConfigs"] = CpuClockSetting();
  return extra;
}

}  // namespace qvprof_test
