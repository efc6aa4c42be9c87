#include "qvprof/utils/firstuse.h"

#include <unistd.h>

namespace qvprofiler {

namespace {
std::atomic<size_t> g_page_size{0};
}  // namespace

size_t system_page_size() {
  size_t size = g_page_size.load(std::memory_order_relaxed);
  if (size != 0) return size;
  // sysconf answers from what the kernel passed at exec, without a lock.
  const long p = sysconf(_SC_PAGESIZE);
  size = p > 0 ? static_cast<size_t>(p) : size_t{4096};
  g_page_size.store(size, std::memory_order_relaxed);
  return size;
}

}  // namespace qvprofiler
