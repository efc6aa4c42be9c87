// The floor the per-operation benchmarks are compared with, and the summary
// table that compares them.
//
// The floor is two clock_gettime calls and a 32-byte store: about the least
// a timestamped record can cost. A program registers it as "BM_Floor" (see
// run_floor) with the same rate counter as its other benchmarks; the
// reporter then ends the console output with a table of each benchmark's
// rate and its time per operation as a multiple of the floor's, both
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qvprofiler {
namespace bench {

// One floor operation.
inline void floor_op() {
  struct alignas(64) Slot {
    uint64_t words[4];
  };
  static Slot slot;
  struct timespec a, b;
  clock_gettime(CLOCK_REALTIME, &a);
  clock_gettime(CLOCK_REALTIME, &b);
  Slot s{{static_cast<uint64_t>(a.tv_nsec), static_cast<uint64_t>(b.tv_nsec),
          static_cast<uint64_t>(a.tv_sec), static_cast<uint64_t>(b.tv_sec)}};
  std::memcpy(&slot, &s, sizeof s);
  benchmark::ClobberMemory();
}

// Operations per second of wall time, all threads, as the counter `name`.
inline void set_rate_counter(benchmark::State& state, const char* name) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The body of BM_Floor.
inline void run_floor(benchmark::State& state, const char* rate_counter) {
  for (auto _ : state) floor_op();
  set_rate_counter(state, rate_counter);
}

// The console output, then the summary table of the runs that have the rate
// counter: name, rate and "x floor".
class FloorSummaryReporter : public benchmark::ConsoleReporter {
 public:
  // name_width: the width of the name column.
  FloorSummaryReporter(const char* rate_counter, int name_width)
      : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular),
        counter_(rate_counter),
        name_width_(name_width) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find(counter_);
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      if (r.benchmark_name().rfind("BM_Floor", 0) == 0) floor_rate_ = it->second.value;
      rows_.emplace_back(r.benchmark_name(), it->second.value);
    }
  }

  void PrintSummary() const {
    std::printf("\n%-*s %14s %10s\n", name_width_, "benchmark", counter_.c_str(), "x floor");
    for (const auto& row : rows_) {
      std::printf("%-*s %14.0f %10.2f\n", name_width_, row.first.c_str(), row.second,
                  floor_rate_ > 0 && row.second > 0 ? floor_rate_ / row.second : 0.0);
    }
  }

 private:
  const std::string counter_;
  const int name_width_;
  double floor_rate_ = 0;
  std::vector<std::pair<std::string, double>> rows_;
};

}  // namespace bench
}  // namespace qvprofiler
