// Clock offset, CPU model scan, local-time formatting and the resource-usage
// report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/utils/localtime.h"
#include "qvprof/utils/env.h"
#include "qvprof/utils/utils.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

int64_t DirectOffset() {
  return static_cast<int64_t>(wall_clock_ns() - raw_monotonic_ns());
}

TEST(ClockOffsetTest, CloseToDirectReading) {
  const int64_t before = DirectOffset();
  const int64_t offset = static_cast<int64_t>(get_clock_offset());
  const int64_t after = DirectOffset();
  // Loose: the readings are microseconds apart, but a loaded machine or a
  // clock adjustment may move them a little.
  constexpr int64_t kSlack = 50 * 1000 * 1000;
  EXPECT_GT(offset, std::min(before, after) - kSlack);
  EXPECT_LT(offset, std::max(before, after) + kSlack);
  // Taken once at load, without correction: same clocks, so close as well.
  EXPECT_LT(std::llabs(static_cast<int64_t>(time_offset) - before), 5'000'000'000LL);
}

// Clocks that advance by fixed steps per reading, with the wall clock far
// enough in the future that a plain sum of ten differences overflows.
class SteppingClocks : public Env {
 public:
  uint64_t NowWallNanos() override { return kWall + 100 * wall_reads_++; }
  uint64_t NowRawMonotonicNanos() override { return 1000 + 10 * raw_reads_++; }
  static constexpr uint64_t kWall = 1'900'000'000'000'000'000ull;  // year 2030
  uint64_t wall_reads_ = 0, raw_reads_ = 0;
};

TEST(ClockOffsetTest, MeanDoesNotOverflowAndSubtractsReadingCost) {
  SteppingClocks clocks;
  const uint64_t got = get_clock_offset(&clocks);
  EXPECT_EQ(clocks.wall_reads_, 10u);
  EXPECT_EQ(clocks.raw_reads_, 16u);  // ten pairs, then t0 and five more
  unsigned __int128 sum = 0;
  for (uint64_t i = 0; i < 10; ++i) sum += (SteppingClocks::kWall + 100 * i) - (1000 + 10 * i);
  const uint64_t mean = static_cast<uint64_t>(sum / 10);
  const uint64_t cost = ((1000 + 10 * 15) - (1000 + 10 * 10)) / 5;
  EXPECT_EQ(got, mean - cost);
}

TEST(CpuModelTest, ScanOfCraftedTexts) {
  const std::string far(3000, 'x');
  const struct {
    const char* name;
    std::string text;
    std::string model;
  } cases[] = {
      {"typical", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
                  "model name\t: Intel(R) Xeon(R) CPU @ 2.50GHz\nstepping\t: 7\n"
                  "processor\t: 1\nmodel name\t: second\n",
       "Intel(R) Xeon(R) CPU @ 2.50GHz"},
      {"first line only", "model name\t: A\nprocessor\t: 0\n", ""},
      {"first line skipped", "model name : A\nflags\nmodel name : B\n", "B"},
      {"several blanks", "p\nmodel name:    Foo\n", "Foo"},
      {"tab stays", "p\nmodel name:\tFoo\n", "\tFoo"},
      {"trailing blanks stay", "p\nmodel name : Foo  \n", "Foo  "},
      {"value with colon", "p\nmodel name : a:b\n", "a:b"},
      {"blank value", "p\nmodel name :   \n", ""},
      {"no model line", "processor\t: 0\nmodel\t: 85\n", ""},
      {"case-sensitive", "p\nModel Name : X\n", ""},
      {"empty", "", ""},
      {"no newline", "model name : X", ""},
      {"short tail", "p\nmodel", ""},
      {"no colon", "p\nmodel name X\nq\n", ""},
      {"beyond 2047 bytes", "p\n" + far + "\nmodel name : Z\n", ""},
      {"cut by 2047 bytes", "p\n" + std::string(2030, 'y') + "\nmodel name : " + far + "\n", ""},
      {"just within 2047 bytes", "p\n" + std::string(2024, 'y') + "\nmodel name:Q\n", "Q"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_model_id(c.text), c.model) << c.name;
}

TEST(CpuModelTest, ReadsProcCpuinfo) {
  const std::string text = qvprof_test::ReadFile("/proc/cpuinfo");
  if (text.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  EXPECT_EQ(get_cpu_model_id(), parse_cpu_model_id(text.substr(0, 2047)));
}

TEST(AsTimestrTest, LocalTimeWithMicroseconds) {
  ASSERT_TRUE(qvprof_test::RunInChild([] {
    setenv("TZ", "UTC", 1);
    tzset();
    refresh_local_time_offset();
    EXPECT_EQ(as_timestr(0, false), "00:00:00.000000");
    EXPECT_EQ(as_timestr(0, true), "1970-01-01 00:00:00.000000");
    EXPECT_EQ(as_timestr(43201ull * 1000000000ull + 2500, false), "12:00:01.000002");
    EXPECT_EQ(as_timestr(1700000000123456789ull, true), "2023-11-14 22:13:20.123456");
    EXPECT_EQ(as_timestr(999999999, false), "00:00:00.999999");
    setenv("TZ", "<+02>-2", 1);  // two hours east of UTC
    tzset();
    refresh_local_time_offset();
    EXPECT_EQ(as_timestr(0, true), "1970-01-01 02:00:00.000000");
  }));
}

void BurnCpu(std::chrono::milliseconds d) {
  struct timespec ts;
  auto cpu_ns = [&ts] {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  const int64_t end = cpu_ns() + std::chrono::nanoseconds(d).count();
  volatile uint64_t x = 0;
  while (cpu_ns() < end) x = x + 1;
}

// v starts with seconds printed from whole milliseconds, below limit.
void ExpectWholeMillisBelow(const std::string& v, double limit) {
  const double secs = std::stod(v);
  EXPECT_LT(secs, limit) << v;
  EXPECT_NEAR(secs * 1000, static_cast<double>(std::llround(secs * 1000)), 1e-6) << v;
}

TEST(RUsageHelperTest, LogsReportAsOneInfoLine) {
  std::string err;
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
      [] {
        unsetenv("QVPROF_MIN_LOG_LEVEL");
        BurnCpu(std::chrono::milliseconds(30));
        { RUsageHelper quick("quick"); }
        {
          RUsageHelper slow("slow");
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      },
      &err));
  const std::vector<qvprof_test::LogLine> lines = qvprof_test::ParseLogLinesOrFail(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  for (const auto& l : lines) EXPECT_EQ(l.level, "INFO");

  // Every label is a tab, 11 characters and a colon, in this order.
  const std::vector<std::string> labels = {"CPU user   ", "CPU sys    ", "Max RSS    ",
                                           "minflt     ", "majflt     ", "inbloc     ",
                                           "outbloc    ", "msgsnd     ", "",
                                           "nsignal    ", "volconsw   ", "involconsw ",
                                           "proc_cpu_t "};
  const std::string& q = lines[0].message;
  const std::string head = "quick Self resource usage=\n";
  ASSERT_EQ(q.compare(0, head.size(), head), 0) << q;
  std::vector<std::string> values;
  size_t pos = head.size();
  for (const std::string& label : labels) {
    // A row: tab, 11-character label, colon, value, newline.
    const size_t nl = q.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << q.substr(pos);
    const std::string row = q.substr(pos, nl - pos);
    ASSERT_GE(row.size(), 13u) << row;
    EXPECT_EQ(row[0], '\t') << row;
    EXPECT_EQ(row[12], ':') << row;
    if (!label.empty()) {
      EXPECT_EQ(row.substr(1, 11), label);
    }
    values.push_back(row.substr(13));
    pos = nl + 1;
  }
  const std::string quick_wall = q.substr(pos);
  const std::string wall_head = "Wallclock time for quick= ";
  ASSERT_EQ(quick_wall.compare(0, wall_head.size(), wall_head), 0) << quick_wall;
  EXPECT_EQ(quick_wall.substr(quick_wall.size() - 2), " s");
  // The scope lasts microseconds: its CPU times print as whole milliseconds
  // (0 on an idle machine), well below the CPU burnt before. Its wall time
  // prints the same way; a loaded machine may stop the process inside the
  // scope for a while, so only its form and a loose bound are checked.
  for (const std::string& v : {values[0], values[1]}) ExpectWholeMillisBelow(v, 0.02);
  ExpectWholeMillisBelow(quick_wall.substr(wall_head.size()), 10.0);
  EXPECT_EQ(values[0].back(), 's');
  EXPECT_EQ(values[1].back(), 's');
  EXPECT_GT(std::stol(values[2]), 0);
  ASSERT_EQ(values[12].size() > 4, true) << values[12];
  EXPECT_EQ(values[12].substr(values[12].size() - 4), " (s)");
  EXPECT_GE(std::stod(values[12]), 0.03);

  const std::string& s = lines[1].message;
  const size_t at = s.rfind("Wallclock time for slow= ");
  ASSERT_NE(at, std::string::npos) << s;
  const std::string wall = s.substr(at + 25);
  ASSERT_EQ(wall.substr(wall.size() - 2), " s");
  const double secs = std::stod(wall);
  EXPECT_GE(secs, 0.04);
  EXPECT_LT(secs, 10.0);
}

// The lock-free civil time agrees with the C library's UTC conversion, across
// leap years, century rules and times before the epoch.
TEST(CivilTimeTest, AgreesWithGmtime) {
  const int64_t samples[] = {0,          -1,          59,          86399,      86400,
                             951782400,  951868799,   4107542400,  -2208988800,
                             1700000000, 4102444799,  253402300799, -62135596800};
  for (int64_t secs : samples) {
    for (int64_t offset : {int64_t{0}, int64_t{7200}, int64_t{-34200}}) {
      const time_t t = static_cast<time_t>(secs + offset);
      struct tm want;
      ASSERT_NE(gmtime_r(&t, &want), nullptr);
      const CivilTime got = civil_time(secs, offset);
      EXPECT_EQ(got.year, want.tm_year + 1900) << secs << " " << offset;
      EXPECT_EQ(got.month, want.tm_mon + 1) << secs << " " << offset;
      EXPECT_EQ(got.day, want.tm_mday) << secs << " " << offset;
      EXPECT_EQ(got.hour, want.tm_hour) << secs << " " << offset;
      EXPECT_EQ(got.minute, want.tm_min) << secs << " " << offset;
      EXPECT_EQ(got.second, want.tm_sec) << secs << " " << offset;
    }
  }
  // Every day of four centuries, at a time of day that moves through it.
  for (int64_t day = -73048; day < 73048; day += 7) {
    const int64_t secs = day * 86400 + (day * 3607) % 86400;
    const time_t t = static_cast<time_t>(secs);
    struct tm want;
    ASSERT_NE(gmtime_r(&t, &want), nullptr);
    const CivilTime got = civil_time(secs, 0);
    ASSERT_EQ(got.year * 10000 + got.month * 100 + got.day,
              (want.tm_year + 1900) * 10000 + (want.tm_mon + 1) * 100 + want.tm_mday)
        << secs;
    ASSERT_EQ(got.hour * 3600 + got.minute * 60 + got.second,
              want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec)
        << secs;
  }
}

}  // namespace
}  // namespace qvprofiler
