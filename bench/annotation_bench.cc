// Cost of one annotation pair (begin + end) on 1 and 8 threads:
//
// BM_Floor: two clock_gettime calls and a 32-byte store, the floor.
// BM_TablePair: ann_begin + ann_end through instrumentation_funcs, as an
//   instrumented library calls them, on the real profiler (started, writer
//   thread writing uncompressed buckets to a scratch file).
// BM_AnnotatorPair: the annotator alone on a helper whose buffers a consumer
//   thread recycles at once, without the file writer.
//
// The summary gives pairs per second and the time per pair as a multiple of
// the floor's time per operation, both measured in this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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

// The annotator on queues whose filled buffers a consumer thread returns at
// once. Members go in reverse order: the annotator before the queues.
struct Rig {
  bench::RecyclingQueues queues{16, 1 << 20};
  QVPAnnotator annotator{"Annotator", &queues.fill, &queues.write};
};

Rig* g_rig = nullptr;

void BM_Floor(benchmark::State& state) { bench::run_floor(state, kRate); }
BENCHMARK(BM_Floor)->UseRealTime();

void BM_TablePair(benchmark::State& state) {
  const QVPIFuncTable_t* table = &instrumentation_funcs;
  for (auto _ : state) table->annotation_end_fptr(table->annotation_start_fptr("forward", 7));
  bench::set_rate_counter(state, kRate);
}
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

  // The profiler writes uncompressed buckets into a scratch directory
  // (memory-backed when /dev/shm exists), removed at the end.
  char dir_template[] = "/dev/shm/qvp_bench_XXXXXX";
  char tmp_template[] = "/tmp/qvp_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) dir = mkdtemp(tmp_template);
  if (dir == nullptr) return 1;
  const std::string pattern = std::string(dir) + "/bench";
  QVProf& p = QVProf::instance();
  Status s = p.configure({{"QVPROF",
                           {{"BucketCount", "16"},
                            {"BucketSizeMB", "4"},
                            {"Compression", "1000000"},
                            {"RecordFile", pattern}}}});
  if (s.ok()) s = p.start_profiling();
  if (!s.ok()) {
    std::fprintf(stderr, "profiler: %s\n", s.message().c_str());
    return 1;
  }
  g_rig = new Rig();

  bench::FloorSummaryReporter reporter(kRate, 40);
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
