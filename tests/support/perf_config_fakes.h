// Helpers of the CPU-sampling configuration tests: a fake kernel on which
// configure always succeeds as far as the kernel is concerned, and the
// "PERF" section of a software event setting.
//
// Single-threaded test code: a fake is used by the thread that configures
// and starts the handler under test; it takes no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/utils/utils.h"

struct statfs;

namespace qvprof_test {

// A fake kernel for configure: events always open; rings map up to a limit.
class MapLimitSys : public qvprofiler::PerfSys {
 public:
  explicit MapLimitSys(uint32_t max_pages) : max_pages_(max_pages) {}
  // A duplicate of standard error: a descriptor to close, nothing more.
  int PerfEventOpen(perf_event_attr*, pid_t, int, int, unsigned long) override;
  // A private anonymous mapping, or MAP_FAILED with ENOMEM beyond
  // max_pages data pages.
  void* MapRing(int, size_t length) override;
  // Temporary directories stand for cgroup directories unless real_fs_type.
  int FstatFs(int fd, struct statfs* out) override;
  int maps_ = 0;
  bool real_fs_type = false;

 private:
  uint32_t max_pages_;
};

// `extra` with "EventConfigs" set to the software cpu-clock setting.
qvprofiler::ConfigMap Software(qvprofiler::ConfigMap extra = {});

}  // namespace qvprof_test
