// The header of a file being written, written and read back across a
// suspend and resume.
#include <gtest/gtest.h>

#include <string>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::kRecordsPerBuffer;

// Writes a header of more than 2 KB, then suspends and resumes the writer between two buffers, and
// reads the file back to check the header fields and all records of both buffers.
TEST_F(FileWriterTest, HeaderLongerThanTwoKilobytesSurvivesSuspendResume) {
  md_.job_orl = std::string(3000, 'j');
  md_.hostname = std::string(200, 'h');
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("big")).ok());
  push_buffer();
  // Suspends only after the first buffer is in the file, so no record is pending across the
  // suspend.
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  ASSERT_TRUE(w->resume().ok());
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  // Only the first file is read, so both buffers' records must land in it; resume does not start
  // another file.
  ASSERT_TRUE(read_trace_file(dir_.file("big_0.qvpraw"), &tf).ok());
  // The job id (3000 bytes) and the hostname (200 bytes) alone come to 3200 bytes, so the whole
  // header must be larger.
  EXPECT_GT(tf.header_size, 3200u);
  EXPECT_EQ(tf.job_uid, md_.job_orl);
  EXPECT_EQ(tf.hostname, md_.hostname);
  EXPECT_EQ(seqs(tf), range(0, 2 * kRecordsPerBuffer));
}

}  // namespace
}  // namespace qvprofiler
