// Outside text (setting values, environment variables, file names) in log
// lines: escaped, so that it cannot forge a log line or reach a terminal as
// control bytes, and cut to a bounded length, marked as cut.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qvprof/cpu/qvpperfhandler.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::LogLine;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TempDir;

const char kForged[] = "LOG(ERROR) [ 00:00:00.000 ] @ forged.cc:1| forged";

TEST(QuotedTextTest, Table) {
  const std::string max_plain(kMaxQuotedChars, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "/data/run 1/trace", "/data/run 1/trace"},
      {"newline", std::string("7\n") + kForged,
       std::string("7\\n") + kForged},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape sequences", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"DEL and bytes above ASCII", "\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
      {"backslash and double quote", "a\\\"b", "a\\\\\\\"b"},
      {"longest text shown whole", max_plain, max_plain},
      {"one byte more", max_plain + "b",
       max_plain + "...[cut from " + std::to_string(kMaxQuotedChars + 1) + " bytes]"},
      // An escape that would pass the bound is left out whole.
      {"escape at the bound", max_plain.substr(1) + "\n",
       max_plain.substr(1) + "...[cut from " + std::to_string(kMaxQuotedChars) + " bytes]"},
      {"1 MB", std::string(1 << 20, '\x01'),
       [] {
         std::string s;
         for (size_t i = 0; i < kMaxQuotedChars / 4; ++i) s += "\\x01";
         return s + "...[cut from 1048576 bytes]";
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.want) << c.name;
    EXPECT_EQ(quoted_text(c.text.c_str()), quoted_text(std::string(c.text.c_str()))) << c.name;
  }
  EXPECT_EQ(quoted_text(static_cast<const char*>(nullptr)), "(null)");
  // escape_text escapes alike and never cuts.
  const std::string long_text(3 * kMaxQuotedChars, '\n');
  EXPECT_EQ(escape_text(long_text).size(), 2 * long_text.size());
  EXPECT_EQ(escape_text(std::string("a\0\x1b", 3)), "a\\x00\\x1b");
}

// Every place a text reaches a log line through, with the text put where
// the user puts it. Each writes exactly one log line naming `mark`.
struct Site {
  const char* name;
  const char* mark;  // a part of the one line about the text
  bool no_nul;       // the text cannot hold a NUL (a file name, the environment)
  void (*run)(const std::string& text);
};

void SettingValue(const std::string& text) {
  qvprof_test::FakePerfKernel kernel;
  QVPPerfHandler h(nullptr, nullptr, &kernel);
  EXPECT_TRUE(h.configure({{"Log2NumPages", text},
                           {"EventConfigs", qvprof_test::CpuClockSetting()}})
                  .ok());
}

void EnvironmentVariable(const std::string& text) {
  ASSERT_EQ(setenv("QVP_FILE_ROTATION_DURATION_SECONDS", text.c_str(), 1), 0);
  QVPQueue<QVPBuffer> fill(1, 4096), write;
  QVPFileWriter w(&fill, &write, JobMetadata(), 0);
  EXPECT_EQ(w.rotation_duration_s(), 7u);
}

void FileName(const std::string& text) {
  TempDir dir;
  QVPQueue<QVPBuffer> fill(1, 4096), write;
  QVPFileWriter w(&fill, &write, JobMetadata(), 0);
  EXPECT_EQ(w.start(dir.file("missing/" + text)).code(), error::FAILURE);
}

void CgroupDir(const std::string& text) {
  TempDir dir;
  qvprof_test::FakePerfKernel kernel;
  QVPPerfHandler h(nullptr, nullptr, &kernel);
  Status s = h.configure({{"CgroupDir", dir.file("missing/" + text)},
                          {"EventConfigs", qvprof_test::CpuClockSetting()}});
  EXPECT_EQ(s.code(), error::INVALID_ARGUMENT);
  // The status, which callers log, quotes the text alike.
  EXPECT_NE(s.message().find(quoted_text(dir.file("missing/" + text))), std::string::npos);
  EXPECT_LT(s.message().size(), 2 * kMaxQuotedChars);
}

TEST(LogQuotingTest, OutsideTextIsOneEscapedBoundedLine) {
  const Site sites[] = {
      {"setting value", "Setting \"Log2NumPages\" is not a decimal number", false, SettingValue},
      {"environment variable",
       "Environment variable QVP_FILE_ROTATION_DURATION_SECONDS is not a decimal number", true,
       EnvironmentVariable},
      {"file name", "Failed to open file ", true, FileName},
      {"cgroup directory", "Opening cgroup directory ", true, CgroupDir},
  };
  struct Text {
    const char* name;
    std::string text;
    bool has_nul;
  } texts[] = {
      {"forged line", std::string("7\n") + kForged, false},
      {"forged line after CR", std::string("7\r") + kForged, false},
      {"NUL", std::string("7\0\n", 3) + kForged, true},
      {"escape sequences", "7\x1b[2J\x1b]0;title\x07\x7f", false},
      {"1 MB", "7" + std::string(1 << 20, 'x') + "\n" + kForged, false},
  };
  for (const Site& site : sites) {
    for (const Text& t : texts) {
      if (site.no_nul && t.has_nul) continue;
      SCOPED_TRACE(std::string(site.name) + ", " + t.name);
      std::string err;
      ASSERT_TRUE(RunInChildCapturingStderr([&] { site.run(t.text); }, &err, 60));
      // Every line is a well-formed log line, none of them forged, and no
      // control byte other than the line ends (and the tab of a multi-line
      // message of the profiler's own) reached the log.
      std::vector<LogLine> lines = qvprof_test::ParseLogLinesOrFail(err);
      for (const LogLine& l : lines) EXPECT_NE(l.file, "forged.cc");
      EXPECT_EQ(CountOccurrences(err, "\nLOG(ERROR) [ 00:00:00.000 ]"), 0u);
      for (unsigned char c : err) {
        if (c == '\n' || c == '\t') continue;
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " in " << err;
      }
      std::vector<LogLine> about;
      for (const LogLine& l : lines) {
        if (l.message.find(site.mark) != std::string::npos) about.push_back(l);
      }
      ASSERT_EQ(about.size(), 1u) << err;
      const std::string& m = about[0].message;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      // The text is there, escaped; a long one cut and marked.
      EXPECT_NE(m.find(quoted_text(t.text).substr(0, 40)), std::string::npos) << m;
      if (t.text.size() > kMaxQuotedChars) {
        EXPECT_NE(m.find("...[cut from "), std::string::npos) << m;
      }
      EXPECT_LT(m.size(), 3 * kMaxQuotedChars) << m.size();
      EXPECT_LT(err.size(), 16384u);
    }
  }
}

}  // namespace
}  // namespace qvprofiler
