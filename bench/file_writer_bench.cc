// Trace-file writer throughput and idle cost.
//
// BM_RawCompress2/<level>: compress2 alone over realistic record buffers,
//   the floor the writer is compared with.
// BM_WriterThroughput/<level>: the whole path (write queue -> writer thread
//   -> compress -> file -> fill queue) over the same buffers; reports MB/s of
//   record data, the raw compress2 MB/s measured in the same run on the same
//   buffers, and their ratio.
// BM_IdleWriterCpu: CPU used by a started writer that receives nothing, as a
//   percentage of one core over a few seconds.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfilewriter.h"

namespace qvprofiler {
namespace {

// The fill queue in BM_WriterThroughput holds exactly kBuffers buffers, which is how its wait loop
// knows that every buffer has come back.
constexpr int kBuffers = 16;
constexpr size_t kBufferSize = 4 << 20;

// Record bytes of one buffer: annotation-like records (correlation id and a
// short name) interleaved with sample-like records (a call chain of 8-40
// return addresses from a few hot code regions and a small payload).
std::vector<char> make_records(uint32_t seed) {
  // Seeded per buffer, so each template is reproducible and differs from the others.
  std::mt19937_64 rng(seed);
  std::vector<char> out(kBufferSize);
  size_t off = 0;
  uint64_t ts = 1700000000000000000ull + seed * 1000000000ull;
  const char* names[] = {"forward", "backward", "optimizer.step", "dataloader.next",
                         "allreduce", "loss"};
  std::vector<uint64_t> funcs;
  // 400 hot bases within 64 MB. Each address later adds up to 255 bytes, so call chains repeat the
  // way real ones do and compress similarly.
  for (int i = 0; i < 400; ++i) funcs.push_back(0x7f3a00000000ull + (rng() % (64 << 20)));
  uint64_t corr = 1;
  while (true) {
    ts += 200 + rng() % 5000;
    // About two records in three are samples.
    const bool sample = rng() % 3 != 0;
    // Samples carry 8 to 40 addresses (8 + 0..32), and annotations carry none.
    const uint32_t naddr = sample ? 8 + rng() % 33 : 0;
    const uint16_t chain = static_cast<uint16_t>(callchain_entries(naddr));
    // Sample payloads are 16 bytes. Annotation payloads are 24, 32, 40 or 48 bytes.
    const uint16_t payload = sample ? 16 : 24 + 8 * static_cast<uint16_t>(rng() % 4);
    const size_t size = record_size(chain, payload);
    // Stops before a record that would reach the end of the buffer, then trims out to the bytes
    // written.
    if (off + size >= out.size()) break;
    QVPRecord hdr;
    hdr.timestamp = ts;
    hdr.event_type = sample ? QVPRecordEventType::pack(CPU, rng() % 8, 1)
                            : QVPRecordEventType::pack(ANNOTATION, rng() % 8, rng() % 2);
    hdr.pid = 4242;
    hdr.tid = 4242 + static_cast<uint32_t>(rng() % 8);
    hdr.call_chain_size = chain;
    hdr.payload_size = payload;
    std::memcpy(&out[off], &hdr, sizeof(hdr));
    std::vector<uint64_t> addrs(naddr);
    for (auto& a : addrs) a = funcs[rng() % funcs.size()] + rng() % 256;
    // The offsets here and below take the header to occupy 24 bytes and each chain entry 16 bytes.
    if (naddr) pack_callchain(addrs.data(), naddr, reinterpret_cast<CallChain*>(&out[off + 24]));
    char* p = &out[off + 24 + 16 * chain];
    // Zeroing first guarantees the name a terminator: strncpy copies at most payload - 9 bytes, so
    // with a 24-byte payload "dataloader.next" (15 chars) ends exactly at byte 22.
    std::memset(p, 0, payload);
    if (sample) {
      // The sample payload is a timestamp 100 ns earlier and a value below 1000.
      const uint64_t v[2] = {ts - 100, rng() % 1000};
      std::memcpy(p, v, 16);
    } else {
      std::memcpy(p, &corr, 8);
      ++corr;
      std::strncpy(p + 8, names[rng() % 6], payload - 9);
    }
    off += size;
  }
  out.resize(off);
  return out;
}

const std::vector<std::vector<char>>& templates() {
  // Built once on first use and shared by every benchmark, so all of them compress the same bytes.
  static const std::vector<std::vector<char>> t = [] {
    std::vector<std::vector<char>> v;
    for (int i = 0; i < kBuffers; ++i) v.push_back(make_records(i + 1));
    return v;
  }();
  return t;
}

uint64_t total_bytes() {
  uint64_t n = 0;
  for (const auto& t : templates()) n += t.size();
  return n;
}

// MB/s (2^20 bytes) of compress2 over every template buffer, best of a few passes.
double raw_compress2_mbps(int level) {
  // Every template is at most kBufferSize bytes, so this bound fits each one.
  std::vector<Bytef> out(compressBound(kBufferSize));
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& t : templates()) {
      uLongf len = out.size();
      compress2(out.data(), &len, reinterpret_cast<const Bytef*>(t.data()), t.size(), level);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The best of three passes, in 2^20-byte MB per second, over all 16 templates.
    best = std::max(best, total_bytes() / s / (1 << 20));
  }
  return best;
}

void BM_RawCompress2(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  std::vector<Bytef> out(compressBound(kBufferSize));
  uint64_t in = 0, compressed = 0;
  for (auto _ : state) {
    for (const auto& t : templates()) {
      uLongf len = out.size();
      compress2(out.data(), &len, reinterpret_cast<const Bytef*>(t.data()), t.size(), level);
      in += t.size();
      compressed += len;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(in));
  // Input bytes over compressed bytes, summed over all iterations.
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(compressed);
}
BENCHMARK(BM_RawCompress2)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_dir() {
  const char* t = getenv("TMPDIR");
  std::string d = std::string(t ? t : "/tmp") + "/qvprof_bench_XXXXXX";
  std::vector<char> buf(d.begin(), d.end());
  buf.push_back('\0');
  // Falls back to /tmp itself if no unique directory can be made.
  if (mkdtemp(buf.data()) == nullptr) return "/tmp";
  return buf.data();
}

void BM_WriterThroughput(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const double raw = raw_compress2_mbps(level);
  const std::string dir = bench_dir();
  // 16 preallocated buffers, with an empty write queue that the writer drains.
  QVPQueue<QVPBuffer> fill(kBuffers, kBufferSize);
  QVPQueue<QVPBuffer> write;
  JobMetadata md{"bench", "host", "job"};
  QVPFileWriter writer(&fill, &write, md, 1000000 + level);
  std::vector<QVPBuffer*> staged;
  double seconds = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Starting the writer and staging the buffers are excluded from timing.
    state.PauseTiming();
    if (!writer.start(dir + "/bench").ok()) {
      state.SkipWithError("cannot start the writer");
      break;
    }
    staged.clear();
    for (int i = 0; i < kBuffers; ++i) {
      QVPBuffer* b = nullptr;
      // All 16 buffers are popped, so the fill queue is empty until the writer returns them.
      fill.pop(&b);
      std::memcpy(b->record_buffer, templates()[i].data(), templates()[i].size());
      b->num_bytes = static_cast<uint32_t>(templates()[i].size());
      staged.push_back(b);
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The timed span runs from the first push until every buffer is back in the fill queue. The 50
    // us poll can add up to that much per iteration.
    for (QVPBuffer* b : staged) write.push(b);
    while (fill.size() != static_cast<size_t>(kBuffers)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A separate wall clock that covers only the timed spans, which gives writer_MB/s.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += total_bytes();
    state.PauseTiming();
    const std::string name = writer.filename();
    // Stopped and unlinked on every iteration, so the next start writes a fresh file.
    writer.stop();
    unlink(name.c_str());
    state.ResumeTiming();
  }
  rmdir(dir.c_str());
  const double mbps = bytes / seconds / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["writer_MB/s"] = mbps;
  state.counters["compress2_MB/s"] = raw;
  state.counters["vs_compress2"] = mbps / raw;
}
BENCHMARK(BM_WriterThroughput)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

double process_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_IdleWriterCpu(benchmark::State& state) {
  const std::string dir = bench_dir();
  // Two small buffers. Nothing is ever pushed to write, so the writer only idles.
  QVPQueue<QVPBuffer> fill(2, 4096);
  QVPQueue<QVPBuffer> write;
  JobMetadata md{"bench", "host", "job"};
  QVPFileWriter writer(&fill, &write, md, 1000001);
  double percent = 0;
  for (auto _ : state) {
    if (!writer.start(dir + "/idle").ok()) {
      state.SkipWithError("cannot start the writer");
      break;
    }
    // Let the first-buffer phase settle, then measure the steady idle cost.
    const double c0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // CPU of the whole process over wall time. This thread sleeps meanwhile, so the figure is
    // mostly the writer's: 0.015 s over 3 s is 0.5%.
    percent = (process_cpu_s() - c0) / wall * 100.0;
    writer.stop();
  }
  rmdir(dir.c_str());
  state.counters["idle_cpu_%_of_core"] = percent;
  // A fixed reference shown next to the measurement.
  state.counters["goal_%"] = 0.5;
}
BENCHMARK(BM_IdleWriterCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qvprofiler

// The standard benchmark main: no custom reporter, and no profiler setup.
BENCHMARK_MAIN();
