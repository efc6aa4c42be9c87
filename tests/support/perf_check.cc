/*
 * Probes and inspects the process for the CPU-sampling tests. PerfEventsAvailable opens and maps
 * an event the way the tests will, and DrainRecords copies written buffers into CpuRecord values
 * and recycles the buffers. The rest read /proc/self to count perf descriptors, ring mappings and
 * named threads, and to measure one thread's CPU time.
 */
#include "tests/support/perf_check.h"

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "qvprof/io/qvpfile.h"
#include "tests/support/child.h"

namespace qvprof_test {

using namespace qvprofiler;

std::string CpuClockSetting(uint64_t period_ns) {
  // Only the period varies; e.g. 100000 gives "1,0,100000,743,0,0,0".
  return "1,0," + std::to_string(period_ns) + ",743,0,0,0";
}

bool PerfEventsAvailable(std::string* why) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = 112;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.sample_period = 100000;
  attr.sample_type = 743;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  // The tests open events on every CPU for one thread and test every
  // setting for all processes on CPU 0.
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, -1, 0, -1, 8));
  if (fd < 0) {
    *why = std::string("perf_event_open: ") + strerror(errno);
    return false;
  }
  // 129 pages are one metadata page plus 128 data pages, since a perf ring needs a power of two of
  // data pages; mapping it also checks that a ring this size may be mapped here.
  const size_t len = 129 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    *why = std::string("mmap of a perf ring: ") + strerror(errno);
    close(fd);
    return false;
  }
  // Ring and descriptor are released on success too, so the probe leaves nothing for CountPerfFds
  // or CountPerfMappings to see.
  munmap(m, len);
  close(fd);
  return true;
}

void DrainRecords(QVPQueue<QVPBuffer>* write, QVPQueue<QVPBuffer>* fill,
                  std::vector<CpuRecord>* out) {
  QVPBuffer* b = nullptr;
  for (write->pop(&b); b != nullptr; write->pop(&b)) {
    QVPBucketReader reader(b->record_buffer, b->num_bytes);
    QVPRecordReader rec;
    while (reader.next(&rec)) {
      CpuRecord r;
      r.timestamp = rec.timestamp();
      r.kind = rec.event_type();
      r.hw_type = rec.hw_type();
      r.device = rec.device_id();
      r.pid = rec.pid();
      r.tid = rec.tid();
      r.chain = rec.call_chain_addresses();
      r.payload.assign(rec.payload(), rec.payload_size());
      out->push_back(std::move(r));
    }
    // A bad status means the walk stopped before num_bytes; the buffer is recycled anyway so the
    // pool keeps all its buffers.
    EXPECT_TRUE(reader.status().ok()) << reader.status();
    EXPECT_LE(b->num_bytes, b->len_buffer);
    b->num_bytes = 0;
    fill->push(b);
  }
}

std::vector<CpuRecord> OfKind(const std::vector<CpuRecord>& all, uint32_t kind) {
  std::vector<CpuRecord> out;
  for (const auto& r : all) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

int CountPerfFds() {
  int n = 0;
  for (const std::string& name : ListDir("/proc/self/fd")) {
    char target[256];
    const std::string link = "/proc/self/fd/" + name;
    // readlink does not NUL-terminate, hence the spare byte and the terminator below; perf
    // descriptors link to a name that contains perf_event.
    const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (strstr(target, "perf_event") != nullptr) ++n;
  }
  return n;
}

int CountPerfMappings() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find("perf_event") != std::string::npos) ++n;
  }
  return n;
}

std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  for (const std::string& t : ListDir("/proc/self/task")) {
    std::string comm = ReadFile("/proc/self/task/" + t + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(static_cast<pid_t>(std::stol(t)));
  }
  return out;
}

bool NoThreadsNamed(const std::string& name) {
  for (int i = 0; i < 10000; ++i) {
    if (ThreadsNamed(name).empty()) return true;
    // 10000 polls about 1 ms apart bound the wait near 10 s.
    usleep(1000);
  }
  return false;
}

uint64_t ThreadCpuNanos(pid_t tid) {
  const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread name in parentheses may hold spaces or ')', so fields are counted from after the
  // last ')', and +2 skips the ") " that follows it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && (in >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // utime and stime are in clock ticks: with _SC_CLK_TCK at 100 a tick is 10000000 ns, so 25 ticks
  // give 250 ms. A stat text without ')' yields 0.
  return (utime + stime) * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

}  // namespace qvprof_test
