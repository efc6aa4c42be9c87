// The trace file writer's test fixture: a writer over a small pool whose
// clock is set by the test and whose writes, flushes and renames can be made
// to fail, and buffers of numbered records to feed it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"

namespace qvprof_test {

using qvprofiler::Env;

constexpr uint64_t kSec = 1000000000ull;
// 30 s past a whole minute.
constexpr uint64_t kT0 = (1700000040ull + 30) * kSec;
constexpr int kBuffers = 8;
constexpr size_t kBufferSize = 4096;
constexpr int kRecordsPerBuffer = 128;  // 32-byte records fill a buffer

// A settable wall clock for rotation, and optionally failing writes.
class FakeEnv : public Env {
 public:
  uint64_t NowWallNanos() override {
    clock_reads.fetch_add(1);
    return now.load();
  }
  ssize_t Write(int fd, const void* buf, size_t n) override;
  int Fsync(int fd) override;
  int Rename(const char* from, const char* to) override;
  std::atomic<bool> fail_fsync{false};
  std::atomic<bool> fail_header_writes{false};
  std::atomic<bool> fail_rename{false};
  std::atomic<int> slow_bucket_write_us{0};
  std::atomic<uint64_t> now{kT0};
  std::atomic<uint64_t> clock_reads{0};
  std::atomic<bool> fail_bucket_writes{false};
};

// Sets (or with null, unsets) an environment variable for a scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value);
  ~ScopedEnvVar();

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The bound only ends a test that would hang; it is no timing expectation.
bool wait_for(const std::function<bool()>& pred, int ms = 30000);

bool exists(const std::string& path);

class FileWriterTest : public ::testing::Test {
 protected:
  FileWriterTest();

  std::unique_ptr<qvprofiler::QVPFileWriter> make_writer(uint32_t compression = 1000001);

  // Fills one free buffer with kRecordsPerBuffer 32-byte records whose
  // payload is a sequence number, and queues it for writing.
  void push_buffer();

  // Waits until the writer thread has returned every buffer.
  bool all_written();

  static std::vector<uint64_t> seqs(const qvprofiler::TraceFileContents& tf);
  static std::vector<uint64_t> range(uint64_t a, uint64_t b);

  TempDir dir_;
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> fill_;
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> write_;
  FakeEnv env_;
  qvprofiler::JobMetadata md_;
  uint64_t next_seq_ = 0;
};

}  // namespace qvprof_test
