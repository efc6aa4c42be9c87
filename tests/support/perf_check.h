// Helpers of the CPU-sampling tests: whether perf events can be opened
// here, the CPU records a capture wrote into a write queue, and counts of
// the process's perf descriptors, ring mappings and worker threads.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"

namespace qvprof_test {

// A software cpu-clock setting: every `period_ns` nanoseconds of CPU time,
// sample type 743 (ip, tid, time, call chain, id, cpu, stream id).
std::string CpuClockSetting(uint64_t period_ns = 100000);

// Whether a sampling software event can be opened and mapped here; *why
// says what failed.
bool PerfEventsAvailable(std::string* why);

// Skips the current test (with the reason) when perf events are missing.
#define QVP_REQUIRE_PERF()                                                  \
  do {                                                                      \
    std::string qvp_why_;                                                   \
    if (!::qvprof_test::PerfEventsAvailable(&qvp_why_)) {                   \
      GTEST_SKIP() << "perf events are not available here: " << qvp_why_;   \
    }                                                                       \
  } while (0)

// One CPU trace record, copied out of its buffer.
struct CpuRecord {
  uint64_t timestamp = 0;
  uint32_t kind = 0;
  uint32_t hw_type = 0;
  uint32_t device = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
  std::vector<uint64_t> chain;  // flat addresses, two per entry
  std::string payload;
  template <typename T>
  T as() const {
    T t{};
    memcpy(&t, payload.data(), std::min(sizeof(T), payload.size()));
    return t;
  }
};

// Pops every buffer of `write`, appends its records to *out (failing the
// test when a buffer does not walk to its end), and returns the buffers
// emptied to `fill`.
void DrainRecords(qvprofiler::QVPQueue<qvprofiler::QVPBuffer>* write,
                  qvprofiler::QVPQueue<qvprofiler::QVPBuffer>* fill, std::vector<CpuRecord>* out);

// Records of one kind.
std::vector<CpuRecord> OfKind(const std::vector<CpuRecord>& all, uint32_t kind);

// Open perf descriptors of this process, and mapped perf rings.
int CountPerfFds();
int CountPerfMappings();
// Thread ids of this process's threads named `name`.
std::vector<pid_t> ThreadsNamed(const std::string& name);
// Waits (up to 10 s) until no thread of this process is named `name`: a
// joined thread may still be listed for a moment while the kernel reaps it.
bool NoThreadsNamed(const std::string& name);
// User + system CPU time of one thread of this process, in nanoseconds.
uint64_t ThreadCpuNanos(pid_t tid);

}  // namespace qvprof_test
