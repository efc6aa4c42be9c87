// File rotation: the period from the environment, the wall-clock schedule,
// and a rotation that cannot create its next file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::ScopedEnvVar;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::kSec;
using qvprof_test::kT0;
using qvprof_test::wait_for;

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

}  // namespace
}  // namespace qvprofiler
