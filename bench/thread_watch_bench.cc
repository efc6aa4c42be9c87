// The last-thread watch's cost: one count of the application threads (one
// read of /proc/self/status), and the share of a core the watch thread
// uses while many application threads sleep, measured on its own CPU clock
// over a few seconds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/qvprof.h"
#include "qvprof/qvpthreadwatch.h"

namespace {

using qvprofiler::QVProf;

// Application threads that sleep until the program ends.
class Sleepers {
 public:
  void Grow(int n) {
    while (static_cast<int>(threads_.size()) < n) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~Sleepers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

Sleepers& sleepers() {
  static Sleepers* s = new Sleepers;  // never joined: they sleep until exit
  return *s;
}

// The kernel thread id of the thread named `name` (0 when none).
pid_t ThreadNamed(const char* name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    char comm[32] = {0};
    if (fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, name, strlen(name)) == 0) {
      found = atoi(e->d_name);
    }
    fclose(f);
    if (found != 0) break;
  }
  closedir(d);
  return found;
}

// CPU time of thread `tid` in seconds.
double ThreadCpuSeconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Profiling runs and the watch watches: a thread that drove the profiler
// ended while the others sleep.
pid_t StartWatch() {
  static pid_t watch = [] {
    QVProf& p = QVProf::instance();
    qvprofiler::SectionedConfig config;
    config["QVPROF"] = {{"BucketCount", "4"}, {"BucketSizeMB", "1"},
                        {"RecordFile", "/tmp/qvprof_thread_watch_bench_%p"}};
    if (!p.configure(config).ok()) abort();
    std::thread([&p] {
      if (!p.start_profiling().ok()) abort();
    }).join();
    for (int i = 0; i < 1000; ++i) {
      if (pid_t tid = ThreadNamed("qvp-lastthread")) return tid;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    abort();
  }();
  return watch;
}

void BM_CountApplicationThreads(benchmark::State& state) {
  sleepers().Grow(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvprofiler::application_threads_besides_caller(true));
  }
}
BENCHMARK(BM_CountApplicationThreads)->Arg(200)->Arg(2000);

// The watch thread's share of one core, in percent, over 5 s once the
// sleepers run (its back-off has settled after 2 s).
void BM_WatchCpuShare(benchmark::State& state) {
  sleepers().Grow(static_cast<int>(state.range(0)));
  const pid_t watch = StartWatch();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double share = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpuSeconds(watch);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double c1 = ThreadCpuSeconds(watch);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = 100.0 * (c1 - c0) / wall;
  }
  state.counters["watch_cpu_percent"] = share;
}
BENCHMARK(BM_WatchCpuShare)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
