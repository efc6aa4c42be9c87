/*
 * Loads the workload library once per path and keeps it loaded, burns a set amount of thread CPU
 * time in its functions, and maps sampled addresses back to symbol names with dladdr.
 */
#include "tests/support/perf_workload.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace qvprof_test {

const PerfWorkload& LoadPerfWorkload(const std::string& path) {
  // The map is never freed, so returned references stay valid until exit with no destructor-order
  // concerns; std::map nodes do not move when others are inserted.
  static std::map<std::string, PerfWorkload>* loaded = new std::map<std::string, PerfWorkload>();
  auto it = loaded->find(path);
  if (it != loaded->end()) return it->second;
  PerfWorkload w;
  w.handle = dlopen(path.c_str(), RTLD_NOW);
  if (w.handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    abort();
  }
  // dlsym gives null for a symbol the library lacks.
  w.recurse = reinterpret_cast<uint64_t (*)(int, uint64_t)>(dlsym(w.handle, "qvp_workload_recurse"));
  w.other = reinterpret_cast<uint64_t (*)(int, uint64_t)>(dlsym(w.handle, "qvp_workload_other"));
  return (*loaded)[path] = w;
}

void SpinFor(uint64_t (*fn)(int, uint64_t), int depth, uint64_t cpu_ms) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  };
  // This is thread CPU time, not wall time, so time spent sleeping or preempted does not count.
  // Work runs in calls of 200000 iterations, so the loop can overshoot by up to one call.
  const uint64_t end = now() + cpu_ms * 1000000ull;
  while (now() < end) fn(depth, 200000);
}

size_t FramesIn(const std::vector<uint64_t>& chain, const char* symbol) {
  size_t n = 0;
  for (uint64_t a : chain) {
    Dl_info info;
    // dladdr gives an address the nearest symbol it knows at or below it; zero addresses are
    // skipped.
    if (a != 0 && dladdr(reinterpret_cast<void*>(a), &info) != 0 && info.dli_sname != nullptr &&
        strcmp(info.dli_sname, symbol) == 0) {
      ++n;
    }
  }
  return n;
}

}  // namespace qvprof_test
