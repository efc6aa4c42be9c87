// Cost of appending one 32-byte record (new_record, fill, release) through a
// shared record helper, on 1 to 8 threads, while a consumer thread returns
// buffers; compared with a floor of two clock_gettime calls and a 32-byte
// store, measured in the same run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"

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

// The fill and write queues, one shared helper, and a consumer that empties
// the write queue back into the fill queue.
struct Rig {
  Rig() : fill(16, 64 * 1024) {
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
    helper = std::make_unique<QVPBufferRecordHelper>(&fill, &write);
  }
  ~Rig() {
    helper.reset();
    stop.store(true);
    write.wake_waiters();
    consumer.join();
    write.set_consumer_running(false);
    recycle_all(&write, &fill);
  }
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  std::unique_ptr<QVPBufferRecordHelper> helper;
  std::atomic<bool> stop{false};
  std::thread consumer;
};

Rig* g_rig = nullptr;

// Records (or floor operations) per second of wall time, all threads.
void set_counters(benchmark::State& state) {
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The console output, then a summary: records per second and the time per
// record as a multiple of the floor's time per operation.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("records/s");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      if (r.benchmark_name().rfind("BM_Floor", 0) == 0) floor_rate_ = it->second.value;
      rows_.emplace_back(r.benchmark_name(), it->second.value);
    }
  }
  void PrintSummary() const {
    std::printf("\n%-48s %14s %10s\n", "benchmark", "records/s", "x floor");
    for (const auto& row : rows_) {
      std::printf("%-48s %14.0f %10.2f\n", row.first.c_str(), row.second,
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

void BM_Append32(benchmark::State& state) {
  QVPBufferRecordHelper& h = *g_rig->helper;
  const uint32_t word = QVPRecordEventType::pack(ANNOTATION, 0, 1);
  const int32_t tid = state.thread_index();
  uint64_t i = 0;
  for (auto _ : state) {
    auto w = h.new_record(i, word, 1, tid, 0, 8);
    *static_cast<uint64_t*>(w.get_payload_store()) = i++;
  }
  set_counters(state);
}
BENCHMARK(BM_Append32)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

// The same with a wall-clock timestamp taken per record, as writers do.
void BM_Append32WithTimestamp(benchmark::State& state) {
  QVPBufferRecordHelper& h = *g_rig->helper;
  const uint32_t word = QVPRecordEventType::pack(ANNOTATION, 0, 1);
  const int32_t tid = state.thread_index();
  uint64_t i = 0;
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    auto w = h.new_record(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec, word, 1,
                          tid, 0, 8);
    *static_cast<uint64_t*>(w.get_payload_store()) = i++;
  }
  set_counters(state);
}
BENCHMARK(BM_Append32WithTimestamp)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace qvprofiler

int main(int argc, char** argv) {
  using namespace qvprofiler;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_rig = new Rig();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  std::printf("helper: dropped %llu records, stalled %llu us\n",
              static_cast<unsigned long long>(g_rig->helper->dropped_records()),
              static_cast<unsigned long long>(g_rig->helper->stall_time_us()));
  delete g_rig;
  benchmark::Shutdown();
  return 0;
}
