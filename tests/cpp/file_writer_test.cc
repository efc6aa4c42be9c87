// The trace file writer's life cycle: a recording started, suspended,
// resumed and stopped, and what its file holds afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::ListDir;
using qvprof_test::ReadFile;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::kSec;
using qvprof_test::kT0;

TEST_F(FileWriterTest, RoundTripForEachCompressionSetting) {
  // Setting 0 is included with the others, and each setting must give back the same records and
  // header fields.
  for (uint32_t setting : {0u, 1000000u, 1000001u, 1000009u}) {
    SCOPED_TRACE(setting);
    // The fixture is shared across iterations, so the sequence counter and clock are reset. Each
    // file then starts at seq 0 and at kT0.
    next_seq_ = 0;
    env_.now = kT0;
    const std::string pattern = dir_.file("c" + std::to_string(setting));
    auto w = make_writer(setting);
    ASSERT_TRUE(w->start(pattern).ok());
    // A fresh pattern per setting means index 0 is free each time.
    const std::string name = pattern + "_0.qvpraw";
    EXPECT_EQ(w->filename(), name);
    // Until the first bucket the file is just its header.
    EXPECT_EQ(ReadFile(name).size(), get_header_size(w->header()));
    for (int i = 0; i < 3; ++i) push_buffer();
    ASSERT_TRUE(all_written());
    // The clock moves 5 s before stop, so end_time must read kT0 + 5 * kSec while start_time keeps
    // kT0.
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
    // Three pushed buffers come back as three buckets, with sequences running 0 up to 3 *
    // kRecordsPerBuffer without gaps.
    EXPECT_EQ(seqs(tf), range(0, 3 * kRecordsPerBuffer));
    EXPECT_EQ(tf.records[5].device_id, 1u);
    uint64_t sum = tf.header_size;
    for (const auto& b : tf.buckets) sum += 32 + b.compressed_size;
    EXPECT_EQ(sum, tf.file_size);
  }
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
  // This buffer is not written now, but it must appear after resume as the third bucket.
  push_buffer();  // queued while suspended
  env_.now = kT0 + 7 * kSec;
  // The clock is at kT0 + 7 s on resume, yet start_time below stays kT0, because the same file and
  // header continue.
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
  // Only one file in the directory: resume opened no new index.
  EXPECT_EQ(ListDir(dir_.path()).size(), 1u);
}

TEST_F(FileWriterTest, StopAfterSuspendCompletesTheFile) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("ss")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  push_buffer();
  // Stopping while suspended still writes the buffer queued after suspend. The write queue ends
  // empty and the file holds both buffers.
  ASSERT_TRUE(w->stop().ok());
  EXPECT_EQ(write_.size(), 0u);
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("ss_0.qvpraw"), &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
  // A second stop finds no recording and fails with the precondition error.
  EXPECT_EQ(w->stop().code(), error::FAILED_PRECONDITION);
}

}  // namespace
}  // namespace qvprofiler
