// The native workload of bench/perf_vs_perf_record.py: a fixed amount of
// integer work per thread, done by a deep chain of frame-pointer calls, on N
// threads created after profiling has started.
//
//   cpu_sampling_workload --threads N --iterations M
//       [--period-ns P --log2-pages L --out DIR]
//
// With --period-ns the program profiles itself through the profiler's C++
// API: software cpu-clock every P ns (user space only), inherited by the
// threads it creates, rings of 2^L data pages, trace files in DIR. Without
// it the program only works (and can be run under another profiler).
//
// Prints one line of JSON on stdout: the workload threads' ids, their user
// and system CPU times, the wall time from creating the threads to joining
// them, the checksum of the work, and (when profiling) the trace file and
// the statuses of configure, start and stop.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvprof.h"

namespace {

// Depth of the call chain above the loop that does the work.
constexpr int kDepth = 24;
// Loop iterations of the innermost call.
constexpr uint64_t kInner = 20000;

__attribute__((noinline)) uint64_t leaf_work(uint64_t x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    x ^= x >> 29;
  }
  return x;
}

// Not a tail call: the result is changed after the call returns, so every
// level keeps its frame.
__attribute__((noinline)) uint64_t descend(int depth, uint64_t x) {
  if (depth == 0) return leaf_work(x, kInner);
  const uint64_t r = descend(depth - 1, x + static_cast<uint64_t>(depth));
  asm volatile("" ::: "memory");
  return r ^ static_cast<uint64_t>(depth);
}

struct ThreadResult {
  pid_t tid = 0;
  uint64_t utime_ns = 0;
  uint64_t stime_ns = 0;
  uint64_t checksum = 0;
};

uint64_t timeval_ns(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(tv.tv_usec) * 1000ull;
}

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

__attribute__((noinline)) void work_thread(uint64_t iterations, uint64_t seed, ThreadResult* out) {
  out->tid = static_cast<pid_t>(syscall(SYS_gettid));
  uint64_t acc = seed;
  for (uint64_t i = 0; i < iterations; ++i) acc += descend(kDepth, acc);
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  out->utime_ns = timeval_ns(ru.ru_utime);
  out->stime_ns = timeval_ns(ru.ru_stime);
  out->checksum = acc;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --threads N --iterations M [--period-ns P --log2-pages L --out DIR]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  uint64_t iterations = 100;
  uint64_t period_ns = 0;
  int log2_pages = 10;
  std::string out_dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* v = argv[++i];
    if (a == "--threads") {
      threads = std::atoi(v);
    } else if (a == "--iterations") {
      iterations = std::strtoull(v, nullptr, 10);
    } else if (a == "--period-ns") {
      period_ns = std::strtoull(v, nullptr, 10);
    } else if (a == "--log2-pages") {
      log2_pages = std::atoi(v);
    } else if (a == "--out") {
      out_dir = v;
    } else {
      return usage(argv[0]);
    }
  }
  if (threads < 1) return usage(argv[0]);

  using qvprofiler::QVProf;
  const bool profile = period_ns != 0;
  std::string configured, started, stopped, trace;
  if (profile) {
    qvprofiler::SectionedConfig config;
    config["QVPROF"] = {{"EnablePerf", "1"},      {"EnableCuda", "0"},
                        {"BucketCount", "16"},    {"BucketSizeMB", "4"},
                        {"RecordFile", out_dir + "/bench_%p"}};
    config["PERF"] = {{"EventConfigs", "1,0," + std::to_string(period_ns) + ",743,0,0,0"},
                      {"InheritEvents", "1"},
                      {"Log2NumPages", std::to_string(log2_pages)}};
    configured = QVProf::instance().configure(config).message();
    started = QVProf::instance().start_profiling().message();
    trace = QVProf::instance().trace_filename();
  }

  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  const uint64_t t0 = monotonic_ns();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(work_thread, iterations, static_cast<uint64_t>(t) + 1, &results[t]);
  }
  for (auto& th : pool) th.join();
  const uint64_t wall = monotonic_ns() - t0;

  if (profile) stopped = QVProf::instance().stop_profiling().message();

  uint64_t checksum = 0;
  std::string tids, utimes, stimes;
  for (size_t t = 0; t < results.size(); ++t) {
    const char* sep = t == 0 ? "" : ",";
    checksum ^= results[t].checksum;
    tids += sep + std::to_string(results[t].tid);
    utimes += sep + std::to_string(results[t].utime_ns);
    stimes += sep + std::to_string(results[t].stime_ns);
  }
  std::printf(
      "{\"pid\": %d, \"tids\": [%s], \"utime_ns\": [%s], \"stime_ns\": [%s], "
      "\"work_wall_ns\": %llu, \"checksum\": %llu, \"configure\": %s, \"start\": %s, "
      "\"stop\": %s, \"trace\": %s}\n",
      static_cast<int>(getpid()), tids.c_str(), utimes.c_str(), stimes.c_str(),
      static_cast<unsigned long long>(wall), static_cast<unsigned long long>(checksum),
      json_string(configured).c_str(), json_string(started).c_str(),
      json_string(stopped).c_str(), json_string(trace).c_str());
  std::fflush(stdout);
  return 0;
}
