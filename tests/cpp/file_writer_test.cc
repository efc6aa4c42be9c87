#include "qvprof/io/qvpfilewriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::ListDir;
using qvprof_test::ReadFile;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TempDir;
using qvprof_test::WriteFile;

constexpr uint64_t kSec = 1000000000ull;
// 30 s past a whole minute.
constexpr uint64_t kT0 = (1700000040ull + 30) * kSec;
constexpr int kBuffers = 8;
constexpr size_t kBufferSize = 4096;
constexpr int kRecordsPerBuffer = 128;  // 32-byte records fill a buffer

// A settable wall clock for rotation, and optionally failing writes.
class FakeEnv : public Env {
 public:
  uint64_t NowWallNanos() override { return now.load(); }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    // Header writes begin with the magic; everything else is a bucket.
    const bool header = n >= 8 && std::memcmp(buf, "QVPRAWDF", 8) == 0;
    if ((fail_bucket_writes.load() && !header) || (fail_header_writes.load() && header)) {
      errno = ENOSPC;
      return -1;
    }
    if (slow_bucket_write_us.load() != 0 && n >= 8 && std::memcmp(buf, "QVPRAWDF", 8) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(slow_bucket_write_us.load()));
    }
    return Env::Write(fd, buf, n);
  }
  int Fsync(int fd) override {
    if (fail_fsync.load()) {
      errno = EIO;
      return -1;
    }
    return Env::Fsync(fd);
  }
  int Rename(const char* from, const char* to) override {
    if (fail_rename.load()) {
      errno = EACCES;
      return -1;
    }
    return Env::Rename(from, to);
  }
  std::atomic<bool> fail_fsync{false};
  std::atomic<bool> fail_header_writes{false};
  std::atomic<bool> fail_rename{false};
  std::atomic<int> slow_bucket_write_us{0};
  std::atomic<uint64_t> now{kT0};
  std::atomic<bool> fail_bucket_writes{false};
};

// Sets (or with null, unsets) an environment variable for a scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The bound only ends a test that would hang; it is no timing expectation.
bool wait_for(const std::function<bool()>& pred, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class FileWriterTest : public ::testing::Test {
 protected:
  FileWriterTest() : fill_(kBuffers, kBufferSize) {
    md_.instance_type = "ml.test";
    md_.hostname = "node/1";
    md_.job_orl = "job-7";
  }

  std::unique_ptr<QVPFileWriter> make_writer(uint32_t compression = 1000001) {
    ScopedEnvVar rot("QVP_FILE_ROTATION_DURATION_SECONDS", "60");
    return std::unique_ptr<QVPFileWriter>(
        new QVPFileWriter(&fill_, &write_, md_, compression, &env_));
  }

  // Fills one free buffer with kRecordsPerBuffer 32-byte records whose
  // payload is a sequence number, and queues it for writing.
  void push_buffer() {
    QVPBuffer* b = nullptr;
    ASSERT_TRUE(wait_for([&] {
      fill_.pop(&b);
      return b != nullptr;
    }));
    for (int i = 0; i < kRecordsPerBuffer; ++i) {
      const uint64_t seq = next_seq_++;
      QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
      r->timestamp = 1000 + seq;
      r->event_type = QVPRecordEventType::pack(ANNOTATION, 1, seq % 4);
      r->pid = 1;
      r->tid = 2;
      r->call_chain_size = 0;
      r->payload_size = 8;
      std::memcpy(r->data, &seq, 8);
      b->num_bytes += 32;
    }
    write_.push(b);
  }

  // Waits until the writer thread has returned every buffer.
  bool all_written() {
    return wait_for([&] { return write_.size() == 0 && fill_.size() == kBuffers; });
  }

  static std::vector<uint64_t> seqs(const TraceFileContents& tf) {
    std::vector<uint64_t> out;
    for (const TraceRecord& r : tf.records) {
      uint64_t s = 0;
      std::memcpy(&s, r.payload.data(), 8);
      out.push_back(s);
    }
    return out;
  }

  static std::vector<uint64_t> range(uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    for (uint64_t i = a; i < b; ++i) v.push_back(i);
    return v;
  }

  TempDir dir_;
  QVPQueue<QVPBuffer> fill_;
  QVPQueue<QVPBuffer> write_;
  FakeEnv env_;
  JobMetadata md_;
  uint64_t next_seq_ = 0;
};

TEST_F(FileWriterTest, PatternSubstitution) {
  auto w = make_writer();
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(w->parse_file_pattern("/d/run_%h_%p_%p"), "/d/run_node_1_" + pid + "_%p_0.qvpraw");
  EXPECT_EQ(w->parse_file_pattern("t%t"), "t" + std::to_string(kT0) + "_0.qvpraw");
  EXPECT_EQ(w->parse_file_pattern("plain%x"), "plain%x_0.qvpraw");
  EXPECT_EQ(w->get_tmp_filename("a"), "a");
  EXPECT_EQ(w->rotation_duration_s(), 60u);
  EXPECT_EQ(w->stop(), Status(error::FAILED_PRECONDITION, "There is no recording ongoing to stop!"));
}

TEST_F(FileWriterTest, RoundTripForEachCompressionSetting) {
  for (uint32_t setting : {0u, 1000000u, 1000001u, 1000009u}) {
    SCOPED_TRACE(setting);
    next_seq_ = 0;
    env_.now = kT0;
    const std::string pattern = dir_.file("c" + std::to_string(setting));
    auto w = make_writer(setting);
    ASSERT_TRUE(w->start(pattern).ok());
    const std::string name = pattern + "_0.qvpraw";
    EXPECT_EQ(w->filename(), name);
    // Until the first bucket the file is just its header.
    EXPECT_EQ(ReadFile(name).size(), get_header_size(w->header()));
    for (int i = 0; i < 3; ++i) push_buffer();
    ASSERT_TRUE(all_written());
    env_.now = kT0 + 5 * kSec;
    ASSERT_TRUE(w->stop().ok());
    EXPECT_FALSE(w->recording());

    TraceFileContents tf;
    Status s = read_trace_file(name, &tf);
    ASSERT_TRUE(s.ok()) << s;
    const QVPFileHeader* h = tf.header();
    EXPECT_EQ(h->compression, setting);
    EXPECT_EQ(h->QVPVersion, 3u);
    EXPECT_EQ(h->pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(h->start_time, kT0);
    EXPECT_EQ(h->end_time, kT0 + 5 * kSec);
    EXPECT_EQ(h->num_buckets, 3u);
    EXPECT_EQ(tf.hostname, "node/1");
    EXPECT_EQ(tf.job_uid, "job-7");
    EXPECT_EQ(tf.instance_type, "ml.test");
    EXPECT_EQ(seqs(tf), range(0, 3 * kRecordsPerBuffer));
    EXPECT_EQ(tf.records[5].device_id, 1u);
    uint64_t sum = tf.header_size;
    for (const auto& b : tf.buckets) sum += 32 + b.compressed_size;
    EXPECT_EQ(sum, tf.file_size);
  }
}

// The writer puts every emptied buffer back at the front of the pool, so a
// run that writes buffer after buffer keeps reusing the same one instead of
// walking through (and touching) the whole pool.
TEST_F(FileWriterTest, EmptiedBuffersAreHandedOutFirst) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("lifo")).ok());
  QVPBuffer* first = fill_.peek_front();
  for (int i = 0; i < 3; ++i) {
    push_buffer();
    EXPECT_EQ(fill_.last_popped(), first) << "round " << i;
    ASSERT_TRUE(all_written());
  }
  // Two buffers written in one go: the one written last comes out first.
  QVPBuffer* a = nullptr;
  QVPBuffer* b = nullptr;
  fill_.pop(&a);
  fill_.pop(&b);
  write_.push(a);
  write_.push(b);
  ASSERT_TRUE(all_written());
  EXPECT_EQ(fill_.peek_front(), b);
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("lifo_0.qvpraw"), &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, 3 * kRecordsPerBuffer));
}

TEST_F(FileWriterTest, SuspendResumeContinuesTheSameFile) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("s")).ok());
  const std::string name = w->filename();
  push_buffer();
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  EXPECT_FALSE(w->recording());
  push_buffer();  // queued while suspended
  env_.now = kT0 + 7 * kSec;
  ASSERT_TRUE(w->resume().ok());
  EXPECT_EQ(w->filename(), name);
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(tf.header()->num_buckets, 4u);
  EXPECT_EQ(tf.header()->start_time, kT0);
  EXPECT_EQ(seqs(tf), range(0, 4 * kRecordsPerBuffer));
  EXPECT_EQ(ListDir(dir_.path()).size(), 1u);
}

// A flush to disk that fails at stop is reported, not taken as success; the
// file is still closed and complete.
TEST_F(FileWriterTest, FailedFlushToDiskIsReported) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("f")).ok());
  const std::string name = w->filename();
  push_buffer();
  ASSERT_TRUE(all_written());
  env_.fail_fsync = true;
  Status s = w->stop();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_NE(s.message().find(strerror(EIO)), std::string::npos) << s.message();
  EXPECT_FALSE(w->recording());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, kRecordsPerBuffer));
}

TEST_F(FileWriterTest, EmptyFileIsRemovedAndResumeRecreatesIt) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("e")).ok());
  const std::string name = w->filename();
  EXPECT_TRUE(exists(name));
  ASSERT_TRUE(w->suspend().ok());
  EXPECT_FALSE(exists(name));
  ASSERT_TRUE(w->resume().ok());
  EXPECT_TRUE(exists(name));
  EXPECT_EQ(w->filename(), name);
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, kRecordsPerBuffer));

  // A recording that never gets a bucket leaves nothing behind.
  ASSERT_TRUE(w->start(dir_.file("none")).ok());
  ASSERT_TRUE(w->stop().ok());
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"e_0.qvpraw"});
}

// A file created with its first bucket: none until then, also across a
// suspend and resume; then the same name, header and content as a file
// created at start.
TEST_F(FileWriterTest, FileCreatedAtTheFirstBucket) {
  ScopedEnvVar host("QV_CURRENT_HOST", "");
  auto w = make_writer();
  const auto lazy = QVPFileWriter::FileCreation::kAtFirstBucket;
  ASSERT_TRUE(w->start(dir_.file("none"), lazy).ok());
  EXPECT_EQ(w->filename(), dir_.file("none_0.qvpraw"));
  ASSERT_TRUE(w->stop().ok());
  EXPECT_TRUE(ListDir(dir_.path()).empty());

  ASSERT_TRUE(w->start(dir_.file("lz"), lazy).ok());
  const std::string name = w->filename();
  ASSERT_TRUE(w->suspend().ok());
  ASSERT_TRUE(w->resume().ok());
  EXPECT_TRUE(ListDir(dir_.path()).empty());
  env_.now = kT0 + 3 * kSec;
  push_buffer();
  ASSERT_TRUE(all_written());
  EXPECT_TRUE(exists(name + ".tmp"));
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(tf.header()->start_time, kT0);  // the start's time, as at once
  EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"lz_0.qvpraw"});

  // A directory that cannot hold the file fails the start.
  EXPECT_EQ(w->start(dir_.file("no/dir/t"), lazy),
            Status(error::FAILURE, "Failed to open file \"" + dir_.file("no/dir/t_0.qvpraw.tmp") +
                                       "\": No such file or directory"));
  EXPECT_FALSE(w->recording());
}

TEST_F(FileWriterTest, StopAfterSuspendCompletesTheFile) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("ss")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  EXPECT_EQ(write_.size(), 0u);
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("ss_0.qvpraw"), &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
  EXPECT_EQ(w->stop().code(), error::FAILED_PRECONDITION);
}

TEST_F(FileWriterTest, HostedModeUsesTemporaryNamesUntilComplete) {
  ScopedEnvVar host("QV_CURRENT_HOST", "");
  auto w = make_writer();
  ASSERT_TRUE(w->is_hosted());
  ASSERT_TRUE(w->start(dir_.file("h")).ok());
  const std::string name = dir_.file("h_0.qvpraw");
  EXPECT_EQ(w->filename(), name);
  EXPECT_TRUE(exists(name + ".tmp"));
  EXPECT_FALSE(exists(name));
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  EXPECT_TRUE(exists(name + ".tmp"));
  EXPECT_FALSE(exists(name));
  ASSERT_TRUE(w->resume().ok());
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  EXPECT_FALSE(exists(name + ".tmp"));
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(tf.header()->num_buckets, 2u);

  // The final name of a finished file is taken too: the next start moves on.
  ASSERT_TRUE(w->start(dir_.file("h")).ok());
  EXPECT_EQ(w->filename(), dir_.file("h_1.qvpraw"));
  ASSERT_TRUE(w->stop().ok());  // no bucket: removed, no rename
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"h_0.qvpraw"});
}

// Under the hosted service the temporary name marks an incomplete file: a
// file whose final header could not be written keeps it.
TEST_F(FileWriterTest, HostedFileWithoutItsFinalHeaderKeepsTheTemporaryName) {
  ScopedEnvVar host("QV_CURRENT_HOST", "");
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("hf")).ok());
  const std::string name = w->filename();
  push_buffer();
  ASSERT_TRUE(all_written());
  env_.fail_header_writes = true;
  Status s = w->stop();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_NE(s.message().find("Couldn't write the header!"), std::string::npos) << s;
  EXPECT_FALSE(w->recording());
  EXPECT_TRUE(exists(name + ".tmp"));
  EXPECT_FALSE(exists(name));
}

// A file that keeps its temporary name because the rename failed, at stop
// or at a rotation, and a rotated-away file whose flush to disk failed are
// reported by stop, which still completes its own file.
TEST_F(FileWriterTest, FailedRenamesAndRotationFlushesAreReported) {
  ScopedEnvVar host("QV_CURRENT_HOST", "");
  {
    SCOPED_TRACE("rename at stop");
    auto w = make_writer();
    ASSERT_TRUE(w->start(dir_.file("rs")).ok());
    const std::string name = w->filename();
    push_buffer();
    ASSERT_TRUE(all_written());
    env_.fail_rename = true;
    Status s = w->stop();
    env_.fail_rename = false;
    EXPECT_EQ(s.code(), error::FAILURE);
    EXPECT_NE(s.message().find("1 trace files could not be renamed"), std::string::npos) << s;
    EXPECT_EQ(w->failed_renames(), 1u);
    EXPECT_FALSE(w->recording());
    TraceFileContents tf;
    ASSERT_TRUE(read_trace_file(name + ".tmp", &tf).ok());  // complete, not renamed
    // A new start begins with clean counts.
    ASSERT_TRUE(w->start(dir_.file("rs2")).ok());
    push_buffer();
    EXPECT_TRUE(w->stop().ok());
  }
  {
    SCOPED_TRACE("rename and flush at a rotation");
    auto w = make_writer();
    ASSERT_TRUE(w->start(dir_.file("rr")).ok());
    const std::string first = w->filename();
    push_buffer();
    ASSERT_TRUE(all_written());
    env_.fail_rename = true;
    env_.fail_fsync = true;
    env_.now = kT0 + 91 * kSec;
    write_.wake_waiters();
    ASSERT_TRUE(wait_for([&] { return w->filename() == dir_.file("rr_1.qvpraw"); }));
    env_.fail_rename = false;
    env_.fail_fsync = false;
    push_buffer();
    Status s = w->stop();
    EXPECT_EQ(s.code(), error::FAILURE);
    EXPECT_NE(s.message().find("1 trace files could not be renamed"), std::string::npos) << s;
    EXPECT_NE(s.message().find("1 rotated trace files could not be flushed to disk"),
              std::string::npos)
        << s;
    EXPECT_NE(s.message().find(strerror(EIO)), std::string::npos) << s;
    EXPECT_EQ(w->failed_flushes(), 1u);
    // The stop completed the current file all the same.
    EXPECT_TRUE(exists(dir_.file("rr_1.qvpraw")));
    EXPECT_FALSE(exists(dir_.file("rr_1.qvpraw.tmp")));
    EXPECT_TRUE(exists(first + ".tmp"));
  }
}

TEST_F(FileWriterTest, NameCollisionsNeverReplaceAFile) {
  WriteFile(dir_.file("n_0.qvpraw"), "precious");
  auto w = make_writer();
  std::string log;
  // The INFO line is checked in a child; the files are checked here after.
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        ASSERT_TRUE(w->start(dir_.file("n")).ok());
        EXPECT_EQ(w->filename(), dir_.file("n_1.qvpraw"));
        push_buffer();
        ASSERT_TRUE(w->stop().ok());
        // A second start in the same process with the same pattern.
        ASSERT_TRUE(w->start(dir_.file("n")).ok());
        EXPECT_EQ(w->filename(), dir_.file("n_2.qvpraw"));
        push_buffer();
        ASSERT_TRUE(w->stop().ok());
        w.reset();
      },
      &log));
  EXPECT_NE(log.find("n_0.qvpraw already exists; writing " + dir_.file("n_1.qvpraw")),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir_.file("n_0.qvpraw")), "precious");
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("n_1.qvpraw"), &tf).ok());
  ASSERT_TRUE(read_trace_file(dir_.file("n_2.qvpraw"), &tf).ok());
  EXPECT_EQ(seqs(tf), range(kRecordsPerBuffer, 2 * kRecordsPerBuffer));
}

TEST_F(FileWriterTest, MissingDirectoryIsAClearFailure) {
  auto w = make_writer();
  Status s = w->start(dir_.file("no/such/dir/t"));
  EXPECT_EQ(s, Status(error::FAILURE, "Failed to open file \"" +
                                          dir_.file("no/such/dir/t_0.qvpraw") +
                                          "\": No such file or directory"));
  EXPECT_EQ(w->filename(), "");
  EXPECT_FALSE(w->recording());
  // A pattern holding a NUL would be cut there: refused before any file.
  EXPECT_EQ(w->start(dir_.file(std::string("cut\0rest", 8))).code(), error::INVALID_ARGUMENT);
  EXPECT_FALSE(w->recording());
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(FileWriterTest, HeaderLongerThanTwoKilobytesSurvivesSuspendResume) {
  md_.job_orl = std::string(3000, 'j');
  md_.hostname = std::string(200, 'h');
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("big")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  ASSERT_TRUE(w->resume().ok());
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("big_0.qvpraw"), &tf).ok());
  EXPECT_GT(tf.header_size, 3200u);
  EXPECT_EQ(tf.job_uid, md_.job_orl);
  EXPECT_EQ(tf.hostname, md_.hostname);
  EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
}

TEST_F(FileWriterTest, RotationDurationFromEnvironment) {
  struct Case {
    const char* value;
    uint32_t expected;
    bool warns;
  };
  // The usual conversion of numbers: leading blanks and a sign are taken,
  // reading stops at the first other character (with a warning), a negative
  // number keeps the default and one beyond 32 bits is limited to the largest
  // (with a warning, never wrapped around).
  const Case cases[] = {{"60", 60, false},
                        {"60s", 60, true},
                        {"+60", 60, false},
                        {"60 ", 60, false},
                        {" 7", 7, false},
                        {"-5", kDefaultRotationSeconds, true},
                        {"abc", kDefaultRotationSeconds, true},
                        {" ", kDefaultRotationSeconds, false},  // blanks: as empty
                        {"0", kDefaultRotationSeconds, true},
                        {"4294967295", 4294967295u, false},
                        {"4294967296", 4294967295u, true},
                        {"4294967297", 4294967295u, true},
                        {"", kDefaultRotationSeconds, false},
                        {nullptr, kDefaultRotationSeconds, false}};
  for (const Case& c : cases) {
    std::string log;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          ScopedEnvVar v("QVP_FILE_ROTATION_DURATION_SECONDS", c.value);
          QVPFileWriter w(&fill_, &write_, md_, 1000001, &env_);
          EXPECT_EQ(w.rotation_duration_s(), c.expected);
        },
        &log));
    // One warning, naming the variable.
    EXPECT_EQ(qvprof_test::CountOccurrences(log, "LOG(WARNING)"), c.warns ? 1u : 0u)
        << (c.value ? c.value : "(unset)") << "\n" << log;
    EXPECT_EQ(qvprof_test::CountOccurrences(log, "QVP_FILE_ROTATION_DURATION_SECONDS"),
              c.warns ? 1u : 0u)
        << (c.value ? c.value : "(unset)") << "\n" << log;
  }
}

// Rotation driven by the fake clock, run in a child to read its log lines.
TEST_F(FileWriterTest, RotationOnTheWallClockSchedule) {
  std::string log;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        auto w = make_writer();
        const std::string p = dir_.file("r");
        ASSERT_TRUE(w->start(p).ok());
        // 30 s past a minute: the next whole minute plus 60 s.
        const uint64_t first = kT0 + 90 * kSec;
        EXPECT_EQ(w->rotation_time(), first);

        // Due while waiting for the first buffer: logged, nothing rotated.
        env_.now = first + kSec;
        write_.wake_waiters();
        ASSERT_TRUE(wait_for([&] { return w->rotation_time() == first + 60 * kSec; }));
        EXPECT_EQ(w->filename(), p + "_0.qvpraw");

        push_buffer();
        ASSERT_TRUE(all_written());
        env_.now = first + 61 * kSec;
        write_.wake_waiters();
        ASSERT_TRUE(wait_for([&] { return w->filename() == p + "_1.qvpraw"; }));
        // The old file is complete (header counts match) while the new runs.
        TraceFileContents tf;
        Status s = read_trace_file(p + "_0.qvpraw", &tf);
        ASSERT_TRUE(s.ok()) << s;
        EXPECT_EQ(tf.header()->end_time, first + 61 * kSec);
        EXPECT_EQ(seqs(tf), range(0, kRecordsPerBuffer));

        // Due again, but the new file holds no bucket: it stays current.
        env_.now = first + 121 * kSec;
        write_.wake_waiters();
        ASSERT_TRUE(wait_for([&] { return w->rotation_time() == first + 180 * kSec; }));
        EXPECT_EQ(w->filename(), p + "_1.qvpraw");

        // A long pause (ten periods): one rotation, and the schedule
        // catches up to the next future slot instead of rotating per turn.
        push_buffer();
        ASSERT_TRUE(all_written());
        env_.now = first + 725 * kSec;
        push_buffer();
        ASSERT_TRUE(wait_for([&] { return w->filename() == p + "_2.qvpraw"; }));
        EXPECT_EQ(w->rotation_time(), first + 780 * kSec);
        ASSERT_TRUE(all_written());
        for (int i = 0; i < 3; ++i) {
          write_.wake_waiters();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        push_buffer();
        ASSERT_TRUE(all_written());
        EXPECT_EQ(w->filename(), p + "_2.qvpraw");
        ASSERT_TRUE(w->stop().ok());

        std::vector<uint64_t> all;
        for (int i = 0; i < 3; ++i) {
          Status s2 = read_trace_file(p + "_" + std::to_string(i) + ".qvpraw", &tf);
          ASSERT_TRUE(s2.ok()) << i << ": " << s2;
          for (uint64_t v : seqs(tf)) all.push_back(v);
        }
        EXPECT_EQ(all, range(0, 4 * kRecordsPerBuffer));
        EXPECT_EQ(ListDir(dir_.path()).size(), 3u);
      },
      &log));
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("rotation is up, no buffer received"), 1u) << log;
  EXPECT_EQ(count("rotation is up"), 4u) << log;
  EXPECT_EQ(count("| Rename "), 2u) << log;
  EXPECT_EQ(count("Writer thread spin duration= "), 1u) << log;
  EXPECT_EQ(log.find("nan"), std::string::npos) << log;
  EXPECT_EQ(log.find("inf"), std::string::npos) << log;
}

TEST_F(FileWriterTest, FailedRotationLeavesTheWriterUsable) {
  const std::string out = dir_.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0775), 0);
  auto w = make_writer();
  ASSERT_TRUE(w->start(out + "/t").ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  // The next file cannot be created while the directory is away.
  ASSERT_EQ(rename(out.c_str(), (out + "_away").c_str()), 0);
  env_.now = kT0 + 91 * kSec;
  write_.wake_waiters();
  ASSERT_TRUE(wait_for([&] { return w->filename().empty(); }));
  push_buffer();  // no file: lost, counted
  ASSERT_TRUE(all_written());
  EXPECT_EQ(w->lost_buckets(), 1u);
  EXPECT_EQ(w->lost_records(), static_cast<uint64_t>(kRecordsPerBuffer));
  // Back again: the next due turn opens a new file.
  ASSERT_EQ(rename((out + "_away").c_str(), out.c_str()), 0);
  env_.now = kT0 + 151 * kSec;
  write_.wake_waiters();
  ASSERT_TRUE(wait_for([&] { return !w->filename().empty(); }));
  EXPECT_EQ(w->filename(), out + "/t_1.qvpraw");
  push_buffer();
  Status s = w->stop();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_NE(s.message().find("Lost 1 buckets with 128 records"), std::string::npos) << s;
  // The loss names the file that could not be created.
  EXPECT_NE(s.message().find(": no trace file is open (Failed to open file \"" + out +
                             "/t_1.qvpraw\": No such file or directory)"),
            std::string::npos)
      << s;
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(out + "/t_0.qvpraw", &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, kRecordsPerBuffer));
  ASSERT_TRUE(read_trace_file(out + "/t_1.qvpraw", &tf).ok());
  EXPECT_EQ(seqs(tf), range(2 * kRecordsPerBuffer, 3 * kRecordsPerBuffer));
}

TEST_F(FileWriterTest, WriteFailuresAreCountedAndReported) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("wf")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  env_.fail_bucket_writes = true;
  push_buffer();
  push_buffer();
  ASSERT_TRUE(all_written());
  env_.fail_bucket_writes = false;
  push_buffer();
  Status s = w->stop();
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_NE(s.message().find("Lost 2 buckets with 256 records"), std::string::npos) << s;
  EXPECT_NE(s.message().find("No space left on device"), std::string::npos) << s;
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("wf_0.qvpraw"), &tf).ok());
  EXPECT_EQ(tf.header()->num_buckets, 2u);
  std::vector<uint64_t> expect = range(0, kRecordsPerBuffer);
  for (uint64_t v : range(3 * kRecordsPerBuffer, 4 * kRecordsPerBuffer)) expect.push_back(v);
  EXPECT_EQ(seqs(tf), expect);
}

// Every status about a trace file names it, escaped and between double
// quotes, with the system's reason.
TEST_F(FileWriterTest, StatusesNameTheTraceFile) {
  struct Case {
    const char* fault_name;
    std::atomic<bool> FakeEnv::*fault;
    const char* before;  // the message: before, the file's name, after
    const char* after;
  } cases[] = {
      {"bucket writes", &FakeEnv::fail_bucket_writes,
       "Lost 1 buckets with 128 records that could not be written to \"",
       "\": Failed to write to file! No space left on device"},
      {"header write", &FakeEnv::fail_header_writes, "Couldn't write the header! \"",
       "\": No space left on device"},
      {"flush", &FakeEnv::fail_fsync, "Failed to flush trace file \"",
       "\" to disk: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault_name);
    auto w = make_writer();
    ASSERT_TRUE(w->start(dir_.file(std::string("a \"b\"\n") + c.fault_name)).ok());
    const std::string name = w->filename();
    push_buffer();
    ASSERT_TRUE(all_written());
    env_.*c.fault = true;
    push_buffer();
    ASSERT_TRUE(all_written());
    Status s = w->stop();
    env_.*c.fault = false;
    EXPECT_EQ(s, Status(error::FAILURE, c.before + quoted_text(name) + c.after));
  }
}

TEST_F(FileWriterTest, DiskFullCutsBackToTheLastCompleteBucket) {
  std::string log;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        auto w = make_writer(1000000);  // stored blocks: predictable sizes
        ASSERT_TRUE(w->start(dir_.file("full")).ok());
        const std::string name = w->filename();
        const off_t hsize = static_cast<off_t>(get_header_size(w->header()));
        const off_t bucket = 32 + static_cast<off_t>(compressBound(kBufferSize));
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(hsize + 2 * bucket + bucket / 2);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
        for (int i = 0; i < 4; ++i) push_buffer();
        ASSERT_TRUE(all_written());
        Status s = w->stop();
        EXPECT_EQ(s.code(), error::FAILURE);
        EXPECT_NE(s.message().find("Lost 2 buckets with 256 records that could not be written "
                                   "to \"" + name + "\": "),
                  std::string::npos)
            << s;
        EXPECT_EQ(w->lost_buckets(), 2u);
        TraceFileContents tf;
        Status r = read_trace_file(name, &tf);
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(tf.header()->num_buckets, 2u);
        EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
      },
      &log));
  // Logged once for the file, not once per lost bucket.
  size_t n = 0;
  for (size_t pos = log.find("Failed to write a bucket"); pos != std::string::npos;
       pos = log.find("Failed to write a bucket", pos + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << log;
}

// Runs the dump tool; returns its exit code and output.
int run_dump(const std::string& args, std::string* out) {
  const char* bin = getenv("QVPROF_TEST_BINARY_DIR");
  std::string cmd = std::string(bin) + "/qvprof-dump " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(FileWriterTest, DumpToolCountsAndChecks) {
  if (getenv("QVPROF_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("d")).ok());
  push_buffer();
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  const std::string name = dir_.file("d_0.qvpraw");
  std::string out;
  ASSERT_EQ(run_dump(name, &out), 0) << out;
  for (const char* line : {"\nbuckets: 2\n", "\nrecords: 256\n", "\nANNOTATION/BEGIN: 64\n",
                           "\nANNOTATION/MARKER: 64\n", "\ntmin: 1000\n", "\ntmax: 1255\n",
                           "\nstructure: OK\n", "\tHostname= \"node/1\"\n",
                           "\nspan_ns: 255\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  std::string bytes = ReadFile(name);
  WriteFile(dir_.file("cut.qvpraw"), bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(run_dump(name + " " + dir_.file("cut.qvpraw"), &out), 1) << out;
  EXPECT_NE(out.find("structure: FAULT"), std::string::npos) << out;
}

// CPU records get their kind names, the LOST records' counts are summed, and
// --per-tid counts CPU records per thread.
TEST_F(FileWriterTest, DumpToolCountsCpuRecordsPerThread) {
  if (getenv("QVPROF_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("cpu")).ok());
  QVPBuffer* b = nullptr;
  ASSERT_TRUE(wait_for([&] {
    fill_.pop(&b);
    return b != nullptr;
  }));
  // kind, tid, call-chain entries, payload bytes, LOST count.
  struct Rec {
    uint32_t kind, tid;
    uint16_t chain, payload;
    uint64_t lost;
  };
  const Rec recs[] = {{0, 7, 0, 48, 0},  {1, 11, 2, 24, 0}, {1, 11, 0, 24, 0},
                      {1, 12, 1, 24, 0}, {4, 12, 0, 24, 5}, {4, 11, 0, 24, 7},
                      {2, 12, 0, 16, 0}, {6, 7, 0, 56, 0},  {8, 12, 0, 24, 0}};
  uint64_t t = 1;
  for (const Rec& r : recs) {
    QVPRecord* rec = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
    const size_t size = record_size(r.chain, r.payload);
    std::memset(rec, 0, size);
    write_record_header(rec, t++, QVPRecordEventType::pack(CPU, 3, r.kind), 7, r.tid,
                        r.chain, r.payload);
    std::memcpy(rec->data + 16 * r.chain + 16, &r.lost, 8);
    b->num_bytes += static_cast<uint32_t>(size);
  }
  write_.push(b);
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->stop().ok());
  std::string out;
  ASSERT_EQ(run_dump("--per-tid " + dir_.file("cpu_0.qvpraw"), &out), 0) << out;
  for (const char* line :
       {"\nCPU/CONFIGURATION: 1\n", "\nCPU/SAMPLE: 3\n", "\nCPU/THROTTLE: 1\n",
        "\nCPU/LOST: 2\n", "\nCPU/MMAP: 1\n", "\nCPU/EXIT: 1\n", "\ncpu_lost_samples: 12\n",
        "\ntid 11 CPU/SAMPLE: 2\n", "\ntid 12 CPU/SAMPLE: 1\n", "\ntid 12 CPU/LOST: 1\n",
        "\ntid 7 CPU/MMAP: 1\n", "\ncpu_span_ns: 7 (perf clock)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Without the flag there are no per-thread lines.
  ASSERT_EQ(run_dump(dir_.file("cpu_0.qvpraw"), &out), 0) << out;
  EXPECT_EQ(out.find("\ntid "), std::string::npos) << out;
  EXPECT_NE(out.find("\ncpu_lost_samples: 12\n"), std::string::npos) << out;
}

// Producers that refill every returned buffer at once (the CPU workers keep
// sampling while the writer is suspended) must not keep the writer's final
// drain going for ever: stop and suspend write what was queued when they
// were called and end.
TEST_F(FileWriterTest, FinalDrainEndsWhileProducersKeepQueueing) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("drain")).ok());
  env_.slow_bucket_write_us = 1000;
  std::atomic<bool> quit{false};
  std::thread producer([&] {
    while (!quit) {
      QVPBuffer* b = nullptr;
      fill_.pop(&b);
      if (b == nullptr) {
        std::this_thread::yield();
        continue;
      }
      QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer);
      std::memset(r, 0, 32);
      r->payload_size = 8;
      b->num_bytes = 32;
      write_.push(b);
    }
  });
  ASSERT_TRUE(wait_for([&] { return write_.size() > 0; }));
  auto stopped = std::async(std::launch::async, [&] { return w->stop(); });
  // Any bound tells an endless drain from one that ends; this one leaves a
  // loaded machine plenty of time.
  const bool done = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  quit = true;  // ends the producer, and with it any endless drain
  producer.join();
  EXPECT_TRUE(done) << "stop kept draining while producers refilled buffers";
  EXPECT_TRUE(stopped.get().ok());
  env_.slow_bucket_write_us = 0;
  recycle_all(&write_, &fill_);
}

}  // namespace
}  // namespace qvprofiler
