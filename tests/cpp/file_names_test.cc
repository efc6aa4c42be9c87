// Trace file names: the names a pattern gives, the temporary names of the
// hosted service, and names that are taken already.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::ListDir;
using qvprof_test::ReadFile;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::ScopedEnvVar;
using qvprof_test::WriteFile;
using qvprof_test::exists;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::kT0;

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

}  // namespace
}  // namespace qvprofiler
