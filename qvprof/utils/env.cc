#include "qvprof/utils/env.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "qvprof/utils/utils.h"

namespace qvprofiler {

Env::~Env() = default;

Env* Env::Default() {
  static Env* env = new Env();
  return env;
}

uint64_t Env::NowWallNanos() { return wall_clock_ns(); }

uint64_t Env::NowRawMonotonicNanos() { return raw_monotonic_ns(); }

void Env::SleepForMicroseconds(uint64_t micros) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(micros / 1000000);
  req.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

ssize_t Env::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

int Env::Fsync(int fd) { return ::fsync(fd); }

int Env::Close(int fd) { return ::close(fd); }

}  // namespace qvprofiler
