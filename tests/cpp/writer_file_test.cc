// The writer's current file: created at start or with its first bucket,
// removed when it holds no bucket, made anew on resume, and what is left of
// a file whose directory is missing or whose final header cannot be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::ListDir;
using qvprof_test::ScopedEnvVar;
using qvprof_test::exists;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::kSec;
using qvprof_test::kT0;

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

// Under the hosted service a file is created under its temporary name: a
// file that cannot be created is named by that name, the one tried, in the
// ERROR line as in the status, whether the file is made at start or with
// its first bucket.
TEST_F(FileWriterTest, HostedOpenFailureNamesTheFileTried) {
  const QVPFileWriter::FileCreation modes[] = {QVPFileWriter::FileCreation::kNow,
                                               QVPFileWriter::FileCreation::kAtFirstBucket};
  for (QVPFileWriter::FileCreation mode : modes) {
    const std::string tried = dir_.file("no/dir/h_0.qvpraw.tmp");
    std::string log;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [&] {
          ScopedEnvVar host("QV_CURRENT_HOST", "");
          auto w = make_writer();
          EXPECT_EQ(w->start(dir_.file("no/dir/h"), mode),
                    Status(error::FAILURE, "Failed to open file \"" + tried +
                                               "\": No such file or directory"));
        },
        &log));
    EXPECT_EQ(qvprof_test::CountOccurrences(
                  log, "Failed to open file " + tried + " error was No such file or directory\n"),
              1u)
        << log;
  }
}

}  // namespace
}  // namespace qvprofiler
