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
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvprof/qvpannotator.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {
namespace {

struct alignas(64) Slot {
  uint64_t words[4];
};
Slot g_floor_slot;

inline void floor_op() {
  struct timespec a, b;
  clock_gettime(CLOCK_REALTIME, &a);
  clock_gettime(CLOCK_REALTIME, &b);
  Slot s{{static_cast<uint64_t>(a.tv_nsec), static_cast<uint64_t>(b.tv_nsec),
          static_cast<uint64_t>(a.tv_sec), static_cast<uint64_t>(b.tv_sec)}};
  std::memcpy(&g_floor_slot, &s, sizeof s);
  benchmark::ClobberMemory();
}

// Queues whose filled buffers a consumer thread returns at once.
struct Rig {
  Rig() : fill(16, 1 << 20) {
    write.set_consumer_running(true);
    consumer = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) {
        QVPBuffer* b = nullptr;
        write.pop_wait(&b, std::chrono::milliseconds(10));
        if (b == nullptr) continue;
        b->num_bytes = 0;
        fill.push(b);
      }
    });
    annotator = std::make_unique<QVPAnnotator>("Annotator", &fill, &write);
  }
  ~Rig() {
    annotator.reset();
    stop.store(true);
    write.wake_waiters();
    consumer.join();
    write.set_consumer_running(false);
    recycle_all(&write, &fill);
  }
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  std::unique_ptr<QVPAnnotator> annotator;
  std::atomic<bool> stop{false};
  std::thread consumer;
};

Rig* g_rig = nullptr;

void set_counters(benchmark::State& state) {
  state.counters["pairs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("pairs/s");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      if (r.benchmark_name().rfind("BM_Floor", 0) == 0) floor_rate_ = it->second.value;
      rows_.emplace_back(r.benchmark_name(), it->second.value);
    }
  }
  void PrintSummary() const {
    std::printf("\n%-40s %14s %10s\n", "benchmark", "pairs/s", "x floor");
    for (const auto& row : rows_) {
      std::printf("%-40s %14.0f %10.2f\n", row.first.c_str(), row.second,
                  floor_rate_ > 0 && row.second > 0 ? floor_rate_ / row.second : 0.0);
    }
  }

 private:
  double floor_rate_ = 0;
  std::vector<std::pair<std::string, double>> rows_;
};

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) floor_op();
  set_counters(state);
}
BENCHMARK(BM_Floor)->UseRealTime();

void BM_TablePair(benchmark::State& state) {
  const QVPIFuncTable_t* table = &instrumentation_funcs;
  for (auto _ : state) table->annotation_end_fptr(table->annotation_start_fptr("forward", 7));
  set_counters(state);
}
BENCHMARK(BM_TablePair)->UseRealTime()->MinTime(0.3)->Threads(1)->Threads(8);

void BM_AnnotatorPair(benchmark::State& state) {
  QVPAnnotator& a = *g_rig->annotator;
  for (auto _ : state) a.annotate_end(a.annotate_begin("forward", 7));
  set_counters(state);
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

  SummaryReporter reporter;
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
