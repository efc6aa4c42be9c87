// Log line format, level filtering and the logging macros. The two levels
// are read once per process, so every scenario runs in its own child.
#include "qvprof/utils/localtime.h"
#include "qvprof/utils/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qvprof/utils/utils.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::LogLine;
using qvprof_test::ParseLogLinesOrFail;
using qvprof_test::RunInChildCapturingStderr;

// Sets the variable, overwriting any earlier value, or removes it for nullopt; an empty string
// sets the variable to empty, which is not the same as unsetting it.
void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Environment for a child: both levels as given (nullopt: unset).
void SetLevels(std::optional<std::string> min_level, std::optional<std::string> vlog_level) {
  SetOrUnset("QVPROF_MIN_LOG_LEVEL", min_level);
  SetOrUnset("QVPROF_MAX_VLOG_LEVEL", vlog_level);
}

std::string SourceLine(const std::string& rel_path, int lineno) {
  const char* root = getenv("QVPROF_SOURCE_DIR");
  if (root == nullptr) return "";
  std::istringstream in(qvprof_test::ReadFile(std::string(root) + "/" + rel_path));
  std::string line;
  for (int i = 0; i < lineno && std::getline(in, line); ++i) {
  }
  return line;
}

// __LINE__ + 2 is the LOG line inside the function below; adding or removing a line between them
// breaks the line-number check.
constexpr int kWarningLine = __LINE__ + 2;
void LogWarningOnKnownLine() {
  // The message holds a newline, and the test expects it unchanged in the logged text.
  LOG(WARNING) << "two" << 2 << "\nlines";
}

TEST(LoggingTest, LineFormat) {
  std::string err;
  // Wall-clock seconds read before and after the child; the logged time must fall between them.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        SetLevels(std::nullopt, std::nullopt);
        // The zone is set to UTC and the offset refreshed after tzset, so the time on the line is
        // UTC and can be compared with time().
        setenv("TZ", "UTC", 1);
        tzset();
        refresh_local_time_offset();
        LogWarningOnKnownLine();
        { RUsageHelper scope("fmt"); }  // a line from the library's own source
      },
      &err));
  const int64_t after = static_cast<int64_t>(time(nullptr));
  const std::vector<LogLine> lines = ParseLogLinesOrFail(err);
  // Exactly two lines: the warning, then the INFO line written by the RUsageHelper scope.
  ASSERT_EQ(lines.size(), 2u) << err;

  const LogLine& w = lines[0];
  EXPECT_EQ(w.level, "WARNING");
  EXPECT_EQ(w.file, "tests/cpp/logging_test.cc");
  EXPECT_EQ(w.line, kWarningLine);
  EXPECT_EQ(w.message, "two2\nlines");
  // Local time (UTC in the child) between the two readings around the child.
  const int64_t logged = w.hour * 3600 + w.minute * 60 + w.second;
  // The logged time has no date, so both sides are taken as seconds of the day, with the
  // difference wrapped past midnight. With before at 86399 (23:59:59) and a logged 00:00:01, (1 -
  // 86399 + 86400) % 86400 = 2 seconds.
  const int64_t since_before = (logged - before % 86400 + 86400) % 86400;
  EXPECT_LE(since_before, after - before) << err;

  const LogLine& r = lines[1];
  EXPECT_EQ(r.level, "INFO");
  EXPECT_EQ(r.file, "qvprof/utils/utils.cc");
  // The source line can be checked only when the source tree is known; otherwise only file and
  // level are checked.
  if (getenv("QVPROF_SOURCE_DIR") != nullptr) {
    EXPECT_NE(SourceLine(r.file, r.line).find("LOG(INFO)"), std::string::npos)
        << r.file << ":" << r.line << " is not a LOG(INFO) line";
  }
}

// One level scenario: the environment and what it lets through.
struct LevelCase {
  std::optional<std::string> min_level;
  std::optional<std::string> vlog_level;
  std::vector<std::string> expected;  // "LEVEL message", in order
  // How many times count() ran, which shows whether VLOG operands are evaluated even when the line
  // is dropped.
  int vlog_evaluations;               // VLOG operands evaluated
};

class LevelFilterTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelFilterTest, WritesExactlyTheLinesAtOrAboveTheLevels) {
  const LevelCase& c = GetParam();
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        SetLevels(c.min_level, c.vlog_level);
        int evaluations = 0;
        auto count = [&evaluations] { return ++evaluations; };
        LOG(INFO) << "info";
        LOG(WARNING) << "warning";
        LOG(ERROR) << "error";
        LOG(FATAL) << "fatal";  // a plain LogMessage: written, no abort
        LOG(SILENT) << "silent";
        // Severities outside the named range: the expected lines show 9 printed as SILENT and -3
        // as INFO.
        LogMessage(__FILE__, __LINE__, 9) << "sev9";
        LogMessage(__FILE__, __LINE__, -3) << "sev-3";
        VLOG(1) << "v1 " << count();
        VLOG(2) << "v2 " << count();
        EXPECT_EQ(evaluations, c.vlog_evaluations);
      },
      &err));
  std::vector<std::string> got;
  // Each line is reduced to "LEVEL message" so that the order and the levels are compared
  // together.
  for (const LogLine& l : ParseLogLinesOrFail(err)) got.push_back(l.level + " " + l.message);
  EXPECT_EQ(got, c.expected) << err;
}

// Every LOG line of the scenario at default levels, in the order written; no VLOG line, since the
// default verbose level is 0.
const std::vector<std::string> kAll = {"INFO info",       "WARNING warning", "ERROR error",
                                       "FATAL fatal",     "SILENT silent",   "SILENT sev9",
                                       "INFO sev-3"};

// Takes v by value and returns it with more appended, so the constants it is called on are left
// unchanged.
std::vector<std::string> With(std::vector<std::string> v, const std::vector<std::string>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// An empty value acts like an unset one, and "-7" lets everything through. "2" keeps severities
// from ERROR up, and "5" is above SILENT, so it drops every line. 4294967296 becomes 2147483647,
// which also drops its own warning. The minimum-level warning comes before kAll because it is read
// at the first LOG. The verbose-level warning comes after kAll because it is first read at
// VLOG(1).
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelFilterTest,
    ::testing::Values(
        LevelCase{std::nullopt, std::nullopt, kAll, 0},
        LevelCase{"", "", kAll, 0},
        // Text that is not a number keeps the default 0, with a warning each
        // when the level is first read.
        LevelCase{"abc", "xyz",
                  With(With({"WARNING Environment variable QVPROF_MIN_LOG_LEVEL is not a "
                             "decimal number: \"abc\"; using the default 0"},
                            kAll),
                       {"WARNING Environment variable QVPROF_MAX_VLOG_LEVEL is not a decimal "
                        "number: \"xyz\"; using the default 0"}),
                  0},
        LevelCase{"-7", "0", kAll, 0},
        LevelCase{"2", std::nullopt,
                  {"ERROR error", "FATAL fatal", "SILENT silent", "SILENT sev9"}, 0},
        LevelCase{"5", std::nullopt, {}, 0},
        // Levels are ints: a number beyond them reads as the nearest bound
        // (never cut to its low 32 bits, which made 4294967296 a 0), with a
        // warning that the level itself lets through or not.
        LevelCase{"4294967296", std::nullopt, {}, 0},
        LevelCase{"-4294967297", std::nullopt,
                  With({"WARNING Environment variable QVPROF_MIN_LOG_LEVEL is out of range: "
                        "\"-4294967297\"; using the smallest value it can hold, -2147483648"},
                       kAll),
                  0},
        LevelCase{std::nullopt, "4294967297",
                  With(kAll, {"WARNING Environment variable QVPROF_MAX_VLOG_LEVEL is out of "
                              "range: \"4294967297\"; using the largest value it can hold, "
                              "2147483647",
                              "INFO v1 1", "INFO v2 2"}),
                  2},
        LevelCase{std::nullopt, "1", With(kAll, {"INFO v1 1"}), 1},
        LevelCase{std::nullopt, "2", With(kAll, {"INFO v1 1", "INFO v2 2"}), 2},
        // Verbose lines are INFO lines: a minimum level of 1 drops them, but
        // their operands are still evaluated.
        LevelCase{"1", "2",
                  {"WARNING warning", "ERROR error", "FATAL fatal", "SILENT silent",
                   "SILENT sev9"},
                  2}));

// The first child changes the environment after its first LOG: "second" still shows and VLOG(1)
// stays hidden. The second child reads 3 and 1 first, and unsetting them later does not bring INFO
// or ERROR back.
TEST(LoggingTest, LevelsAreReadOnceOnFirstUse) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        SetLevels(std::nullopt, std::nullopt);
        const int argc_like = 1;
        LOG(INFO) << "first";
        // The unbraced if/else checks that VLOG expands to one statement; otherwise the else would
        // bind elsewhere and "wrong branch" could appear.
        if (argc_like > 0)
          VLOG(1) << "hidden";
        else
          LOG(ERROR) << "wrong branch";
        SetLevels("3", "1");
        LOG(INFO) << "second";
        VLOG(1) << "still hidden";
      },
      &err));
  std::vector<std::string> got;
  for (const LogLine& l : ParseLogLinesOrFail(err)) got.push_back(l.message);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        SetLevels("3", "1");
        LOG(INFO) << "dropped";
        VLOG(1) << "shown";  // INFO: dropped by the minimum level too
        LOG(FATAL) << "kept";
        SetLevels(std::nullopt, std::nullopt);
        LOG(INFO) << "dropped too";
        LOG(ERROR) << "dropped as well";
      },
      &err));
  got.clear();
  for (const LogLine& l : ParseLogLinesOrFail(err)) got.push_back(l.message);
  EXPECT_EQ(got, (std::vector<std::string>{"kept"}));
}

TEST(LoggingTest, FatalIsAlwaysWrittenThenAborts) {
  std::string err;
  auto result = RunInChildCapturingStderr(
      [&] {
        // A minimum level of 9 is above every severity, yet the fatal line must still be written
        // before the abort.
        SetLevels("9", std::nullopt);
        LogMessageFatal(__FILE__, __LINE__) << "the end";
        fprintf(stderr, "not reached\n");
      },
      &err);
  EXPECT_FALSE(result);
  // Signal 6 is SIGABRT, so the child died by abort and not by a plain exit.
  EXPECT_NE(std::string(result.message()).find("signal 6"), std::string::npos)
      << result.message();
  // A sanitizer may append its own report after the line.
  const size_t end = err.find("the end\n");
  ASSERT_NE(end, std::string::npos) << err;
  // end + 8 ends the text just after "the end\n" (8 bytes), which leaves out anything a sanitizer
  // appended.
  const std::vector<LogLine> lines = ParseLogLinesOrFail(err.substr(0, end + 8));
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].level, "FATAL");
  EXPECT_EQ(lines[0].message, "the end");
  EXPECT_EQ(err.find("not reached"), std::string::npos);
}

// OK and default-constructed statuses write nothing, while any other status, END_OF_DATA included,
// writes "Status check failed <text> status= <message>" at the given level.
TEST(LoggingTest, LogIfFailed) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        SetLevels(std::nullopt, std::nullopt);
        int made = 0;
        auto failing = [&made] {
          ++made;
          return Status(error::FAILURE, "disk full");
        };
        LOG_IF_FAILED(ERROR, Status::OK(), "nothing");
        LOG_IF_FAILED(ERROR, Status(), "nothing either");
        // Unbraced if/else around the macro: "dangling else" appearing would show that it
        // swallowed the else.
        if (made == 0)
          LOG_IF_FAILED(INFO, failing(), "writing header " << 7);
        else
          LOG(ERROR) << "dangling else";
        LOG_IF_FAILED(ERROR, Status(error::END_OF_DATA, "Buffer is Empty"), "flush");
        EXPECT_EQ(made, 1);  // the status expression is evaluated once
      },
      &err));
  const std::vector<LogLine> lines = ParseLogLinesOrFail(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "Status check failed writing header 7 status= disk full");
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_EQ(lines[1].message, "Status check failed flush status= Buffer is Empty");
}

TEST(LoggingTest, AsHex) {
  // 3735928559 is 0xdeadbeef. The expected text shows lowercase hex with no leading zeros, 0 as
  // "0", the uint8_t 171 as "ab" rather than a character, and the plain 255 left in decimal.
  const uint64_t zero = 0, beef = 3735928559u, ff = 255;
  const uint8_t byte = 171;
  std::ostringstream os;
  os << AsHex(zero) << " " << AsHex(beef) << " " << 255 << " " << AsHex(byte);
  EXPECT_EQ(os.str(), "0 deadbeef 255 ab");
  EXPECT_EQ(static_cast<std::string>(AsHex(ff)), "ff");
  EXPECT_EQ(static_cast<std::string>(AsHex(std::numeric_limits<uint64_t>::max())),
            "ffffffffffffffff");
}

TEST(LoggingTest, SeverityNames) {
  // The table has NUM_SEVERITIES names, indexed by severity from INFO (0) to SILENT (4).
  const std::vector<std::string> names(LOG_LVL_TO_NAME, LOG_LVL_TO_NAME + NUM_SEVERITIES);
  EXPECT_EQ(names, (std::vector<std::string>{"INFO", "WARNING", "ERROR", "FATAL", "SILENT"}));
}

}  // namespace
}  // namespace qvprofiler
