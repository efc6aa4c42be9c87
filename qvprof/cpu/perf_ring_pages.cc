/*
 * Turns the configured Log2NumPages into a data-page count for each event's ring.
 * ring_pages_per_handle clamps the exponent and logs what it changed, then asks mappable_pages,
 * which maps a throwaway dummy event with ever smaller rings until one maps. Only size failures
 * shrink the count.
 */
#include "qvprof/cpu/perf_ring_pages.h"

#include <errno.h>
#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <sstream>

#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/perfsys.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

uint32_t mappable_pages(PerfSys* sys, uint32_t pages) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = kPerfAttrSize;
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  // Opened disabled for the calling thread on any CPU (pid 0, cpu -1): it counts nothing and only
  // serves to be mapped.
  const int fd = sys->PerfEventOpen(&attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    VLOG(1) << "Cannot open a probe event to check the ring size: " << strerror(errno);
    return pages;
  }
  const size_t page_size = PerfSys::PageSize();
  uint32_t p = pages;
  while (true) {
    // One page more than the data pages, for the metadata page in front: 512 data pages map 513
    // pages.
    const size_t len = (static_cast<size_t>(p) + 1) * page_size;
    void* m = sys->MapRing(fd, len);
    if (m != MAP_FAILED) {
      sys->Unmap(m, len);
      break;
    }
    const int err = errno;
    // Only a size the kernel cannot map is brought down; other failures
    // (permissions, limits) are the capture's to report.
    if ((err != ENOMEM && err != EINVAL) || p == 1) {
      p = pages;
      break;
    }
    // Halving keeps the power of two: 1024 pages that fail are tried as 512, then 256, down to 1.
    p /= 2;
  }
  sys->Close(fd);
  return p;
}

uint32_t ring_pages_per_handle(uint32_t l2pages, PerfSys* sys) {
  // Page count: a power of two from 128 up.
  const uint64_t page_size = PerfSys::PageSize();
  uint32_t pages;
  // Beyond 30 the figures serve only the message; at 64 or more even the 64-bit shift is
  // undefined, so only the exponent is printed.
  if (l2pages > 30) {
    std::ostringstream figures;
    if (l2pages < 64) {
      const uint64_t p = uint64_t{1} << l2pages;
      figures << p << " pages or ";
      // Guards the byte count against overflow: with 4096-byte pages, 2^51 pages fit and 2^52 do
      // not.
      if (p <= std::numeric_limits<uint64_t>::max() / page_size) {
        figures << p * page_size;
      } else {
        figures << "more than " << std::numeric_limits<uint64_t>::max();
      }
    } else {
      figures << "2^" << l2pages << " pages or more than " << std::numeric_limits<uint64_t>::max();
    }
    LOG(ERROR) << "Log2NumPages is " << l2pages << " which correspond to " << figures.str()
               << " bytes per handle! Reducing it to 20";
    pages = 1u << 20;
  } else {
    const uint64_t p = uint64_t{1} << l2pages;
    if (l2pages > 20) {
      LOG(WARNING) << "Log2NumPages is " << l2pages << " which correspond to " << p
                   << " pages or " << p * page_size << " bytes per handle!";
    }
    pages = static_cast<uint32_t>(p);
    // An exponent of 6 gives 64 pages, raised to 128; 8 gives 256, kept with a warning.
    if (l2pages <= 20) {
      if (p < 128) {
        LOG(ERROR) << "Number of pages per perf handle is " << p << "<128, setting it to 128";
        pages = 128;
      } else if (p < 512) {
        LOG(WARNING) << "Number of pages per perf handle is " << p
                     << "<512, could lead to dropped events";
      }
    }
  }
  const uint32_t mappable = mappable_pages(sys, pages);
  if (mappable != pages) {
    LOG(WARNING) << "The kernel cannot map rings of " << pages << " pages per handle; using "
                 << mappable << " pages per handle instead";
  }
  return mappable;
}

}  // namespace qvprofiler
