// Cost of one annotation pair (begin + end) and the memory it takes, with
// the profiler's default pool (32 buffers of 64 MB) from a fresh start:
//
// BM_Floor: two clock_gettime calls and a 32-byte store, the floor.
// BM_TablePairFresh: the first 10 million ann_begin + ann_end pairs through
//   instrumentation_funcs, as an instrumented library calls them, right
//   after the profiler was configured with its defaults and started: the
//   first touch of every pool page these pairs write is included. Its
//   counters give the growth of resident memory over those pairs, in MB and
//   in pool buffers.
// BM_TablePair: the same pair on the warm pool, on 1 and 8 threads.
// BM_AnnotatorPair: the annotator alone on a small helper whose buffers a
//   consumer thread recycles at once, without the file writer.
//
// The summary gives pairs per second and the time per pair as a multiple of
// the floor's time per operation, both measured in this run. The writer
// compresses with the default setting into a scratch directory (memory-backed
// when /dev/shm exists), removed at the end.
//
// QVP_BENCH_NO_HUGEPAGE=1 turns the pool's transparent huge pages off
// (madvise MADV_NOHUGEPAGE) before profiling starts, to compare.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_floor.h"
#include "bench/recycling_queues.h"
#include "qvprof/qvpannotator.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {
namespace {

constexpr char kRate[] = "pairs/s";
constexpr int64_t kFreshPairs = 10000000;

// The annotator on queues whose filled buffers a consumer thread returns at
// once. Members go in reverse order: the annotator before the queues.
struct Rig {
  bench::RecyclingQueues queues{16, 1 << 20};
  QVPAnnotator annotator{"Annotator", &queues.fill, &queues.write};
};

Rig* g_rig = nullptr;
double g_rss_at_start = 0;

// Resident memory of this process, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Page faults taken by the calling thread so far.
double thread_faults() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

void table_pairs(benchmark::State& state) {
  const QVPIFuncTable_t* table = &instrumentation_funcs;
  const double faults = thread_faults();
  for (auto _ : state) table->annotation_end_fptr(table->annotation_start_fptr("forward", 7));
  bench::set_rate_counter(state, kRate);
  // The page faults the annotating thread took itself.
  if (state.thread_index() == 0) state.counters["faults"] = thread_faults() - faults;
}

void BM_Floor(benchmark::State& state) { bench::run_floor(state, kRate); }
BENCHMARK(BM_Floor)->UseRealTime();

void BM_TablePairFresh(benchmark::State& state) {
  table_pairs(state);
  const double growth = resident_mb() - g_rss_at_start;
  state.counters["rss_growth_MB"] = growth;
  state.counters["rss_growth_buffers"] =
      growth * (1 << 20) / static_cast<double>(QVProf::instance().bucket_size());
}
BENCHMARK(BM_TablePairFresh)->UseRealTime()->Iterations(kFreshPairs);

void BM_TablePair(benchmark::State& state) { table_pairs(state); }
BENCHMARK(BM_TablePair)->UseRealTime()->MinTime(0.3)->Threads(1)->Threads(8);

void BM_AnnotatorPair(benchmark::State& state) {
  QVPAnnotator& a = g_rig->annotator;
  for (auto _ : state) a.annotate_end(a.annotate_begin("forward", 7));
  bench::set_rate_counter(state, kRate);
}
BENCHMARK(BM_AnnotatorPair)->UseRealTime()->MinTime(0.3)->Threads(1)->Threads(8);

}  // namespace
}  // namespace qvprofiler

int main(int argc, char** argv) {
  using namespace qvprofiler;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char dir_template[] = "/dev/shm/qvp_bench_XXXXXX";
  char tmp_template[] = "/tmp/qvp_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) dir = mkdtemp(tmp_template);
  if (dir == nullptr) return 1;
  const std::string pattern = std::string(dir) + "/bench";
  g_rss_at_start = resident_mb();
  QVProf& p = QVProf::instance();
  Status s = p.configure({{"QVPROF", {{"RecordFile", pattern}}}});
  if (s.ok() && getenv("QVP_BENCH_NO_HUGEPAGE") != nullptr) {
    const uintptr_t ps = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(p.fill_queue()->storage());
    const uintptr_t lo = (base + ps - 1) & ~(ps - 1);
    const uintptr_t hi =
        (base + p.fill_queue()->num_owned() * p.fill_queue()->stride()) & ~(ps - 1);
    const int rc = madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_NOHUGEPAGE);
    std::printf("pool: transparent huge pages %s\n", rc == 0 ? "off" : "not turned off");
  }
  if (s.ok()) s = p.start_profiling();
  if (!s.ok()) {
    std::fprintf(stderr, "profiler: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("pool: %u buffers of %u MB\n", p.bucket_count(), p.bucket_size() >> 20);
  g_rig = new Rig();

  bench::FloorSummaryReporter reporter(kRate, 44);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();

  const std::string trace = p.trace_filename();
  p.stop_profiling();
  std::printf("profiler: dropped %llu records\n",
              static_cast<unsigned long long>(p.dropped_records()));
  unlink(trace.c_str());
  rmdir(dir);
  delete g_rig;
  benchmark::Shutdown();
  return 0;
}
