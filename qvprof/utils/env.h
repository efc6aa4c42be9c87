// The platform calls that tests need to control (clocks, sleeping, file
// writes, flushes and closes), behind one replaceable interface. Product code takes an Env*
// (defaulting to Env::Default()); tests pass their own subclass.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qvprofiler {

class Env {
 public:
  virtual ~Env();

  // The process-wide real environment. Never deleted.
  static Env* Default();

  // Wall clock, nanoseconds since the epoch.
  virtual uint64_t NowWallNanos();
  // Raw monotonic clock (CLOCK_MONOTONIC_RAW), nanoseconds.
  virtual uint64_t NowRawMonotonicNanos();
  // Sleeps for at least the given time; resumes after signals.
  virtual void SleepForMicroseconds(uint64_t micros);
  // write(2) on a descriptor.
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  // fsync(2) on a descriptor.
  virtual int Fsync(int fd);
  // close(2) of a descriptor.
  virtual int Close(int fd);
};

}  // namespace qvprofiler
