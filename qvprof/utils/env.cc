/*
 * Gives the real behaviour behind each Env hook by forwarding to the matching system call or clock
 * helper. Default hands out one process-wide Env made on first use. WriteFully loops over the
 * virtual Write, so a subclass's Write is also the one it retries.
 */
#include "qvprof/utils/env.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

Env::~Env() = default;

namespace {
std::atomic<Env*> g_default_env{nullptr};
}  // namespace

// No function-local static: see firstuse.h.
Env* Env::Default() {
  return made_on_first_use(g_default_env, [] { return new Env(); });
}

uint64_t Env::NowWallNanos() { return wall_clock_ns(); }

uint64_t Env::NowRawMonotonicNanos() { return raw_monotonic_ns(); }

void Env::SleepForMicroseconds(uint64_t micros) {
  // Splits micros into whole seconds and nanoseconds: 2500000 micros gives 2 s and 500000000 ns.
  // After an EINTR the loop sleeps again for the remainder nanosleep reported; any other error
  // ends the sleep early.
  struct timespec req;
  req.tv_sec = static_cast<time_t>(micros / 1000000);
  req.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

ssize_t Env::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

int Env::Fsync(int fd) { return ::fsync(fd); }

int Env::Close(int fd) { return ::close(fd); }

int Env::Rename(const char* from, const char* to) { return ::rename(from, to); }

size_t Env::WriteFully(int fd, const void* buf, size_t n, int* err) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  *err = 0;
  while (done < n) {
    const ssize_t w = Write(fd, p + done, n - done);
    if (w < 0) {
      // An interrupted write is retried without counting progress; any other error is reported
      // through err together with the bytes written so far.
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (w == 0) break;  // no progress: give up rather than spin
    done += static_cast<size_t>(w);
  }
  return done;
}

}  // namespace qvprofiler
