/*
 * Test doubles and a fixture for the file writer. FakeEnv makes writes, fsync and rename fail or
 * slow down according to flags the test sets; ScopedEnvVar sets an environment variable for a
 * scope; FileWriterTest builds a writer over its fill and write queues. Tests take free buffers
 * from fill_, fill them with numbered records, hand them to write_, and wait until the writer has
 * returned them all.
 */
#include "tests/support/file_writer_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qvprof_test {

using qvprofiler::QVPBuffer;
using qvprofiler::QVPFileWriter;
using qvprofiler::TraceFileContents;
using qvprofiler::TraceRecord;

ssize_t FakeEnv::Write(int fd, const void* buf, size_t n) {
  // Header writes begin with the magic; everything else is a bucket.
  const bool header = n >= 8 && std::memcmp(buf, "QVPRAWDF", 8) == 0;
  // A write that starts with the magic counts as a header, so writes shorter than 8 bytes are
  // always treated as buckets.
  if ((fail_bucket_writes.load() && !header) || (fail_header_writes.load() && header)) {
    errno = ENOSPC;
    return -1;
  }
  // Only bucket writes of at least 8 bytes are slowed. A write forced to fail has already returned
  // before this point.
  if (slow_bucket_write_us.load() != 0 && n >= 8 && std::memcmp(buf, "QVPRAWDF", 8) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(slow_bucket_write_us.load()));
  }
  return Env::Write(fd, buf, n);
}

int FakeEnv::Fsync(int fd) {
  if (fail_fsync.load()) {
    errno = EIO;
    return -1;
  }
  return Env::Fsync(fd);
}

int FakeEnv::Rename(const char* from, const char* to) {
  if (fail_rename.load()) {
    errno = EACCES;
    return -1;
  }
  return Env::Rename(from, to);
}

ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_ = old != nullptr;
  // The old value is copied because setenv may invalidate the pointer that getenv returned.
  if (had_) old_ = old;
  if (value) setenv(name, value, 1); else unsetenv(name);
}

ScopedEnvVar::~ScopedEnvVar() {
  if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
}

bool wait_for(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

FileWriterTest::FileWriterTest() : fill_(kBuffers, kBufferSize) {
  md_.instance_type = "ml.test";
  md_.hostname = "node/1";
  md_.job_orl = "job-7";
}

std::unique_ptr<QVPFileWriter> FileWriterTest::make_writer(uint32_t compression) {
  // The variable holds 60 only while the writer is being built; it is restored when make_writer
  // returns.
  ScopedEnvVar rot("QVP_FILE_ROTATION_DURATION_SECONDS", "60");
  return std::unique_ptr<QVPFileWriter>(new QVPFileWriter(&fill_, &write_, md_, compression, &env_));
}

void FileWriterTest::push_buffer() {
  QVPBuffer* b = nullptr;
  ASSERT_TRUE(wait_for([&] {
    fill_.pop(&b);
    return b != nullptr;
  }));
  for (int i = 0; i < kRecordsPerBuffer; ++i) {
    const uint64_t seq = next_seq_++;
    // Each record takes 32 bytes, appended at num_bytes. seq carries on across calls, so with 4
    // records per buffer a second call writes 4 to 7, with timestamps 1004 to 1007.
    QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
    r->timestamp = 1000 + seq;
    r->event_type = QVPRecordEventType::pack(qvprofiler::ANNOTATION, 1, seq % 4);
    r->pid = 1;
    r->tid = 2;
    r->call_chain_size = 0;
    r->payload_size = 8;
    std::memcpy(r->data, &seq, 8);
    b->num_bytes += 32;
  }
  write_.push(b);
}

bool FileWriterTest::all_written() {
  // Writing is done when write_ is empty and every one of the kBuffers buffers is back in fill_.
  return wait_for([&] { return write_.size() == 0 && fill_.size() == kBuffers; });
}

std::vector<uint64_t> FileWriterTest::seqs(const TraceFileContents& tf) {
  std::vector<uint64_t> out;
  for (const TraceRecord& r : tf.records) {
    uint64_t s = 0;
    // The first 8 payload bytes are the sequence number that push_buffer stored.
    std::memcpy(&s, r.payload.data(), 8);
    out.push_back(s);
  }
  return out;
}

// The range is half-open: range(2, 5) gives 2, 3, 4.
std::vector<uint64_t> FileWriterTest::range(uint64_t a, uint64_t b) {
  std::vector<uint64_t> v;
  for (uint64_t i = a; i < b; ++i) v.push_back(i);
  return v;
}

}  // namespace qvprof_test
