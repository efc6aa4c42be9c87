// GPU collector costs, each next to a peer measured in the same run:
//   - rotator throughput: activity records converted per second from
//     buffers full of kernel and memcpy records, next to a plain memcpy of
//     the same bytes;
//   - one driver API callback pair (entry and exit) with a 16-frame native
//     stack, next to unw_backtrace alone at the same depth.
// CUPTI is replaced by a table of stubs that walk the buffers the benchmark
// builds; the collector is otherwise the product's.
#include <benchmark/benchmark.h>

#ifdef QVPROF_HAVE_CUDA

#include <libunwind.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/recycling_queues.h"
#include "qvprof/cuda/qvpcudacollector.h"

namespace qvprofiler {
namespace {

// Rounds n up to the next multiple of 8, so 13 becomes 16 and 16 stays 16.
size_t Aligned(size_t n) { return (n + 7) & ~size_t{7}; }

// The stride of one record of this kind in a benchmark buffer. Every kind other than memcpy is
// sized as a kernel record. FilledBuffer lays records out with this stride and NextRecord steps by
// it, so the two always agree.
size_t RecordBytes(CUpti_ActivityKind kind) {
  return Aligned(kind == CUPTI_ACTIVITY_KIND_MEMCPY ? sizeof(CUpti_ActivityMemcpy6)
                                                    : sizeof(CUpti_ActivityKernel10));
}

// ---- CUPTI stubs ----
CUptiResult Ok1(CUpti_ActivityKind) { return CUPTI_SUCCESS; }
// Returns a non-null dummy handle, so the collector sees a successful subscription.
CUptiResult Subscribe(CUpti_SubscriberHandle* h, CUpti_CallbackFunc, void*) {
  *h = reinterpret_cast<CUpti_SubscriberHandle>(0x1);
  return CUPTI_SUCCESS;
}
CUptiResult EnableDomain(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain) {
  return CUPTI_SUCCESS;
}
CUptiResult Unsubscribe(CUpti_SubscriberHandle) { return CUPTI_SUCCESS; }
CUptiResult Register(CUpti_BuffersCallbackRequestFunc, CUpti_BuffersCallbackCompleteFunc) {
  return CUPTI_SUCCESS;
}
CUptiResult FlushAll(uint32_t) { return CUPTI_SUCCESS; }
CUptiResult ResultString(CUptiResult, const char** s) {
  *s = "stub";
  return CUPTI_SUCCESS;
}
// Supplies timestamps from CLOCK_REALTIME in nanoseconds: 2 s and 5 ns gives 2000000005.
CUptiResult Timestamp(uint64_t* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *t = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
  return CUPTI_SUCCESS;
}
// Iterates the buffer the way the record iterator does. A null *rec starts the walk at offset 0.
// Otherwise the walk steps past the current record by its kind's padded size, so a kernel at 0
// leads to the next record at RecordBytes(KERNEL). Reaching the valid byte count ends the walk
// with CUPTI_ERROR_MAX_LIMIT_REACHED.
CUptiResult NextRecord(uint8_t* buffer, size_t valid, CUpti_Activity** rec) {
  size_t off = 0;
  if (*rec != nullptr) {
    off = static_cast<size_t>(reinterpret_cast<uint8_t*>(*rec) - buffer) + RecordBytes((*rec)->kind);
  }
  if (off >= valid) return CUPTI_ERROR_MAX_LIMIT_REACHED;
  *rec = reinterpret_cast<CUpti_Activity*>(buffer + off);
  return CUPTI_SUCCESS;
}
// Positional initializer: each stub lands in the CuptiApi member at the same position, and Ok1
// fills two of them.
const CuptiApi kStubs = {Ok1,      Ok1,          Subscribe, EnableDomain, Unsubscribe,
                         Register, FlushAll,     ResultString, Timestamp, NextRecord};

// The collector on a shared helper whose buffers a consumer thread recycles.
struct Rig {
  // 16 buffers of 8 MB, which a consumer thread returns as soon as they are filled.
  bench::RecyclingQueues queues{16, 8 << 20};
  // Shared so that both the rig and the collector hold the helper. main releases the collector
  // first, then the helper.
  std::shared_ptr<QVPBufferRecordHelper> helper =
      std::make_shared<QVPBufferRecordHelper>(&queues.fill, &queues.write);
  std::unique_ptr<QVPCudaCollector> collector =
      std::make_unique<QVPCudaCollector>("CUDACollector", helper);
};
Rig* g_rig = nullptr;

// An activity buffer (header and bytes) full of kernel and memcpy records.
struct FilledBuffer {
  // The storage is in 8-byte words, so the header sits 8-byte aligned. The extra word covers the
  // remainder that integer division drops.
  FilledBuffer() : storage((kActivityBufferSize + sizeof(QVPCuptiActivityBuffer)) / 8 + 1) {
    b = reinterpret_cast<QVPCuptiActivityBuffer*>(storage.data());
    b->size = kActivityBufferSize;
    static const char* names[] = {"gemm_kernel", "relu_kernel", "softmax_kernel", "reduce"};
    size_t off = 0;
    // Even i gives a kernel and odd i a memcpy, alternating until the next record would not fit.
    // The bytes used become valid_size, which can be less than size.
    for (uint64_t i = 0;; ++i) {
      const auto kind = i % 2 ? CUPTI_ACTIVITY_KIND_MEMCPY : CUPTI_ACTIVITY_KIND_KERNEL;
      if (off + RecordBytes(kind) > kActivityBufferSize) break;
      uint8_t* p = b->buffer + off;
      if (kind == CUPTI_ACTIVITY_KIND_KERNEL) {
        auto* k = reinterpret_cast<CUpti_ActivityKernel10*>(p);
        k->kind = kind;
        k->start = i * 1000;
        k->end = k->start + 500;
        // Names cycle once every four kernels: i = 0, 2, 4, 6 take names 0, 1, 2, 3.
        k->name = names[(i / 2) % 4];
        k->correlationId = static_cast<uint32_t>(i);
      } else {
        auto* m = reinterpret_cast<CUpti_ActivityMemcpy6*>(p);
        m->kind = kind;
        m->copyKind = 1;
        m->bytes = 4096;
        m->start = i * 1000;
        m->end = m->start + 200;
      }
      off += RecordBytes(kind);
      ++records;
    }
    b->valid_size = off;
  }
  std::vector<uint64_t> storage;
  QVPCuptiActivityBuffer* b;
  uint64_t records = 0;
};

void BM_RotatorConvert(benchmark::State& state) {
  FilledBuffer fb;
  const uint64_t valid = fb.b->valid_size;
  for (auto _ : state) {
    // Reset before each walk so that every pass converts the full set of records, whatever the
    // previous walk left in valid_size.
    fb.b->valid_size = valid;
    walk_activity_buffer(&kStubs, fb.b);
  }
  // The rate is iterations times records per buffer, over real time, so it compares directly with
  // the memcpy peer.
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fb.records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * valid));
}
BENCHMARK(BM_RotatorConvert)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  FilledBuffer fb;
  std::vector<uint8_t> dst(fb.b->valid_size);
  for (auto _ : state) {
    memcpy(dst.data(), fb.b->buffer, fb.b->valid_size);
    // Keeps the copy into dst from being optimized away.
    benchmark::ClobberMemory();
  }
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fb.records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fb.b->valid_size));
}
BENCHMARK(BM_MemcpySameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs f at a call depth where unw_backtrace sees `frames` frames.
template <typename F>
__attribute__((noinline)) int AtDepth(int remaining, F& f) {
  // Each level adds one stack frame. DoNotOptimize on the result keeps the recursive call from
  // becoming a tail call.
  if (remaining <= 0) return f();
  const int r = AtDepth(remaining - 1, f);
  benchmark::DoNotOptimize(r);
  return r;
}

int g_frames_seen = 0;

// Counts the frames unw_backtrace sees from here at zero extra depth, and returns how many AtDepth
// levels bring that to 16. For example, a base of 6 returns 10, and a base of 16 or more returns
// 0.
int ExtraDepthFor16Frames() {
  void* buf[64];
  auto probe = [&buf] { return unw_backtrace(buf, 64); };
  const int base = AtDepth(0, probe);
  return base >= 16 ? 0 : 16 - base;
}

void BM_DriverCallbackPair(benchmark::State& state) {
  CUpti_CallbackData data;
  memset(&data, 0, sizeof(data));
  uint64_t slot = 0;
  // Points at a local slot that the entry and exit callbacks can both reach.
  data.correlationData = &slot;
  data.symbolName = "cuLaunchKernel";
  data.functionName = "cuLaunchKernel";
  auto pair = [&data] {
    data.callbackSite = CUPTI_API_ENTER;
    trace_callback(nullptr, CUPTI_CB_DOMAIN_DRIVER_API, 307, &data);
    data.callbackSite = CUPTI_API_EXIT;
    trace_callback(nullptr, CUPTI_CB_DOMAIN_DRIVER_API, 307, &data);
    return 0;
  };
  // Computed once, outside the timed loop, so the probing is not measured.
  const int extra = ExtraDepthFor16Frames();
  for (auto _ : state) AtDepth(extra, pair);
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverCallbackPair)->UseRealTime();

void BM_UnwBacktraceAlone(benchmark::State& state) {
  void* buf[32];
  auto bt = [&buf] { return unw_backtrace(buf, 32); };
  const int extra = ExtraDepthFor16Frames();
  // One backtrace before timing records the depth actually reached, which is reported as the
  // "frames" counter.
  g_frames_seen = AtDepth(extra, bt);
  for (auto _ : state) benchmark::DoNotOptimize(AtDepth(extra, bt));
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["frames"] = g_frames_seen;
}
BENCHMARK(BM_UnwBacktraceAlone)->UseRealTime();

// The console output, then each measurement as a multiple of its peer's.
class PeerReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // GetAdjustedRealTime is in the run's own time unit, and scale converts it to nanoseconds: 2.5
    // ms becomes 2.5e6 ns.
    for (const Run& r : runs) time_ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * scale(r);
  }
  void PrintRatios() {
    std::printf("\n");
    ratio("BM_RotatorConvert/real_time", "BM_MemcpySameBytes/real_time",
          "rotator conversion vs memcpy of the same bytes");
    ratio("BM_DriverCallbackPair/real_time", "BM_UnwBacktraceAlone/real_time",
          "driver API callback pair vs unw_backtrace alone");
  }

 private:
  static double scale(const Run& r) {
    switch (r.time_unit) {
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kSecond: return 1e9;
      default: return 1;
    }
  }
  void ratio(const char* a, const char* b, const char* what) {
    // Prints only when both runs were measured and the peer's time is nonzero; a benchmark filter
    // can leave either one out. For example, 1000 ns against 250 ns prints x4.00.
    if (!time_ns_.count(a) || !time_ns_.count(b) || time_ns_[b] == 0) return;
    std::printf("%-50s %10.1f ns vs %10.1f ns: x%.2f\n", what, time_ns_[a], time_ns_[b],
                time_ns_[a] / time_ns_[b]);
  }
  std::map<std::string, double> time_ns_;
};

}  // namespace
}  // namespace qvprofiler

int main(int argc, char** argv) {
  using namespace qvprofiler;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Set before the stubs are installed and the rig builds and starts the collector.
  setenv("QVP_CUDA_CONFIG", "4294967296", 1);  // the driver API callback only
  set_cupti_api_for_testing(&kStubs);
  g_rig = new Rig();
  // Exits without tearing down if the collector cannot start.
  if (!g_rig->collector->start_profiling().ok()) return 1;
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  g_rig->collector->stop_profiling();
  std::printf("helper: dropped %llu records, stalled %llu us\n",
              static_cast<unsigned long long>(g_rig->helper->dropped_records()),
              static_cast<unsigned long long>(g_rig->helper->stall_time_us()));
  // Teardown runs in reverse: the collector first, then the helper and the rig, and the stubs are
  // removed last.
  g_rig->collector.reset();
  g_rig->helper.reset();
  delete g_rig;
  set_cupti_api_for_testing(nullptr);
  benchmark::Shutdown();
  return 0;
}

#else

#include <cstdio>

int main() {
  std::puts("GPU capture not built: no CUDA toolkit");
  return 0;
}

#endif
