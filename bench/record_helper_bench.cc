// Cost of appending one 32-byte record (new_record, fill, release) through a
// shared record helper, on 1 to 8 threads, while a consumer thread returns
// buffers; compared with a floor of two clock_gettime calls and a 32-byte
// store, measured in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "bench/bench_floor.h"
#include "bench/recycling_queues.h"
#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprofiler {
namespace {

constexpr char kRate[] = "records/s";

// One shared helper on queues whose filled buffers a consumer thread returns
// at once. Members go in reverse order: the helper before the queues.
struct Rig {
  bench::RecyclingQueues queues{16, 64 * 1024};
  QVPBufferRecordHelper helper{&queues.fill, &queues.write};
};

Rig* g_rig = nullptr;

void BM_Floor(benchmark::State& state) { bench::run_floor(state, kRate); }
BENCHMARK(BM_Floor)->UseRealTime();

// Appends 32-byte records (an 8-byte payload) on the shared helper, each
// stamped with timestamp(i) for the i-th record of the thread.
template <typename Timestamp>
void append_records(benchmark::State& state, Timestamp timestamp) {
  QVPBufferRecordHelper& h = g_rig->helper;
  const uint32_t word = QVPRecordEventType::pack(ANNOTATION, 0, 1);
  const int32_t tid = state.thread_index();
  uint64_t i = 0;
  for (auto _ : state) {
    auto w = h.new_record(timestamp(i), word, 1, tid, 0, 8);
    *static_cast<uint64_t*>(w.get_payload_store()) = i++;
  }
  bench::set_rate_counter(state, kRate);
}

void BM_Append32(benchmark::State& state) {
  append_records(state, [](uint64_t i) { return i; });
}
BENCHMARK(BM_Append32)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

// The same with a wall-clock timestamp taken per record, as writers do.
void BM_Append32WithTimestamp(benchmark::State& state) {
  append_records(state, [](uint64_t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
  });
}
BENCHMARK(BM_Append32WithTimestamp)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace qvprofiler

int main(int argc, char** argv) {
  using namespace qvprofiler;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_rig = new Rig();
  bench::FloorSummaryReporter reporter(kRate, 48);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  std::printf("helper: dropped %llu records, stalled %llu us\n",
              static_cast<unsigned long long>(g_rig->helper.dropped_records()),
              static_cast<unsigned long long>(g_rig->helper.stall_time_us()));
  delete g_rig;
  benchmark::Shutdown();
  return 0;
}
