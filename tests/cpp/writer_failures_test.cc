// What a writer could not do, counted and reported by stop: failed
// flushes, renames and writes, a full disk, and the statuses that name the
// trace file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FakeEnv;
using qvprof_test::FileWriterTest;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::ScopedEnvVar;
using qvprof_test::exists;
using qvprof_test::kBufferSize;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::kSec;
using qvprof_test::kT0;
using qvprof_test::wait_for;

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

}  // namespace
}  // namespace qvprofiler
