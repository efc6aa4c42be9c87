// Event settings: parsing one setting, the attribute it opens with, and the
// handler's reading of "EventConfigs" (order, the AND with the sample type,
// warnings for entries that do not read as written, refusals).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"
#include "tests/support/perf_config_fakes.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::MapLimitSys;
using qvprof_test::RunInChildCapturingStderr;

TEST(CaptureConfigTest, ParsingTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "4,0,100007,2791,3,0,0"},
      {"4", "4,0,100007,2791,3,0,0"},
      {"4,,5", "4,0,100007,2791,3,0,0"},
      {"1,0,100000,743,0,0,0", "1,0,100000,743,0,0,0"},
      {" 1 , 2 , 3 , 4 , 5 , 6 , 7 trailing", "1,2,3,4,5,6,7"},
      // Any character separates, a digit too: the 5 is taken as a separator.
      {"1;2x3|4 5", "1,2,3,4,3,0,0"},
      {"4,0x20D1", "4,0,20,1,3,0,0"},
      {"4,0x20D1,9", "4,0,20,1,9,0,0"},
      {"-1,-1", "4294967295,18446744073709551615,100007,2791,3,0,0"},
      {"99999999999,5", "4294967295,0,100007,2791,3,0,0"},
      {"1,99999999999999999999999,5", "1,18446744073709551615,100007,2791,3,0,0"},
      {"1,2,", "1,2,100007,2791,3,0,0"},
      {"x", "0,0,100007,2791,3,0,0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureConfig(c.text).to_string(), c.want) << "text: " << c.text;
  }
}

TEST(SetEventAttrTest, FillsTheWholeStructure) {
  // Poison the whole structure: every byte that the attribute does not set
  // must come back zero, also beyond the 112 announced bytes.
  perf_event_attr attr;
  memset(&attr, 0xAB, sizeof(attr));
  set_event_attr(CaptureConfig("4,8401,100007,743,7,20,9"), &attr);
  EXPECT_EQ(attr.size, 112u);
  EXPECT_EQ(attr.type, 4u);
  EXPECT_EQ(attr.config, 8401u);
  EXPECT_EQ(attr.sample_period, 100007u);
  EXPECT_EQ(attr.sample_type, 743u);
  EXPECT_EQ(attr.read_format, uint64_t{PERF_FORMAT_ID});
  EXPECT_EQ(attr.config1, 20u);
  EXPECT_EQ(attr.config2, 9u);
  EXPECT_EQ(attr.precise_ip, 3u);
  EXPECT_EQ(attr.disabled, 1u);
  EXPECT_EQ(attr.inherit, 0u);
  EXPECT_EQ(attr.exclude_kernel, 1u);
  EXPECT_EQ(attr.exclude_hv, 1u);
  EXPECT_EQ(attr.exclude_idle, 1u);
  EXPECT_EQ(attr.mmap, 1u);
  EXPECT_EQ(attr.task, 1u);
  EXPECT_EQ(attr.sample_id_all, 1u);
  EXPECT_EQ(attr.exclude_callchain_kernel, 1u);
  EXPECT_EQ(attr.freq, 0u);
  EXPECT_EQ(attr.comm, 0u);
  EXPECT_EQ(attr.mmap2, 0u);
  EXPECT_EQ(attr.branch_sample_type, 0u);
  perf_event_attr expect;
  memset(&expect, 0, sizeof(expect));
  const unsigned char* tail = reinterpret_cast<const unsigned char*>(&attr) + 112;
  for (size_t i = 0; i < sizeof(attr) - 112; ++i) EXPECT_EQ(tail[i], 0) << "byte " << 112 + i;
}

TEST(PerfConfigureTest, UserSettingsAreAndedSplitAndKeptInOrder) {
  MapLimitSys sys(1u << 18);
  QVPPerfHandler h(nullptr, nullptr, &sys);
  ASSERT_TRUE(h.configure({{"EventConfigs", "1,0,100000,2791,0,0,0|1,1,5000,743,0,0,0"},
                           {"PerfSampleType", "743"}})
                  .ok());
  ASSERT_EQ(h.configs().size(), 2u);
  EXPECT_EQ(h.configs()[0].to_string(), "1,0,100000,743,0,0,0");
  EXPECT_EQ(h.configs()[1].to_string(), "1,1,5000,743,0,0,0");
}

TEST(PerfConfigureTest, InvalidUserSettingFailsAndStartIsRefused) {
  QVP_REQUIRE_PERF();
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        QVPPerfHandler h(nullptr, nullptr);
        // Type 77 names no perf event source.
        Status s = h.configure({{"EventConfigs", qvprof_test::CpuClockSetting() + "|77,0,1,743,0,0,0"}});
        EXPECT_EQ(s.code(), error::INVALID_ARGUMENT);
        EXPECT_EQ(s.message().rfind("Perf event configuration is invalid! Event 2 of "
                                    "EventConfigs (\"77,0,1,743,0,0,0\") is refused by the "
                                    "kernel",
                                    0),
                  0u)
            << s;
        EXPECT_NE(s.message().find("; it reads as 77,0,1,743,0,0,0"), std::string::npos) << s;
        EXPECT_EQ(h.pages_per_handle(), 1024u);
        Status st = h.start();
        EXPECT_EQ(st.code(), error::FAILED_PRECONDITION) << st;
        EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "Invalid perf configuration: Event 2 of EventConfigs "
                                 "(\"77,0,1,743,0,0,0\") is refused by the kernel"),
            1u)
      << err;
  EXPECT_EQ(CountOccurrences(err, "Perf capture configuration="), 0u) << err;
}

// A setting with a sampling period of 0 would never sample: refused, naming
// the setting by its place and its text.
TEST(PerfConfigureTest, ZeroPeriodIsRefused) {
  MapLimitSys sys(1u << 18);
  QVPPerfHandler h(nullptr, nullptr, &sys);
  Status s = h.configure({{"EventConfigs", "1,0,100000,743,0,0,0|1,1,0,743,0,0,0"}});
  EXPECT_EQ(s.code(), error::INVALID_ARGUMENT);
  EXPECT_EQ(s.message(),
            "Perf event configuration is invalid! Event 2 of EventConfigs "
            "(\"1,1,0,743,0,0,0\") has a sampling period of 0 and would sample nothing");
  EXPECT_FALSE(h.configured());
}

// Any character separates the fields of a setting, and a field that cannot
// be read ends the setting, so a stray character, an empty field or a blank
// for a comma changes what the setting means: each entry that is not seven
// decimal numbers separated by commas (or asks for a precise the kernel does
// not have) is warned about once, by its place, its text and the setting it
// became (after the AND with the sample type). It is read as before.
TEST(PerfConfigureTest, EntriesThatDoNotReadAsWrittenAreWarnedAbout) {
  struct Case {
    const char* event_configs;
    std::vector<std::string> warnings;
  } cases[] = {
      {"1,0,100000,743,0,0,0", {}},
      {" 1 , 0 , +100000 , 743 , -0 ,0,0 ", {}},
      {"1,0,1000000x,743,0,0,0",
       {"Event 1 of EventConfigs (\"1,0,1000000x,743,0,0,0\") holds characters other than "
        "decimal digits, blanks, signs and commas; it reads as 1,0,1000000,0,3,0,0"}},
      {"1,0,100000,743,0,0,0|1,0,1000000.5,743,0,0,0|1,0,100000,0x2e7,0,0,0",
       {"Event 2 of EventConfigs (\"1,0,1000000.5,743,0,0,0\") holds characters other than "
        "decimal digits, blanks, signs and commas; it reads as 1,0,1000000,5,743,0,0",
        "Event 3 of EventConfigs (\"1,0,100000,0x2e7,0,0,0\") holds characters other than "
        "decimal digits, blanks, signs and commas; it reads as 1,0,100000,0,2,7,0"}},
      {"1,,1000000,743,0,0,0",
       {"Event 1 of EventConfigs (\"1,,1000000,743,0,0,0\") is not seven decimal numbers "
        "separated by commas: field 2 (config) is empty; it reads as 1,0,100007,743,3,0,0"}},
      {"1,0,1000000 743,0,0,0",
       {"Event 1 of EventConfigs (\"1,0,1000000 743,0,0,0\") is not seven decimal numbers "
        "separated by commas: field 3 (period) is not one number; it reads as "
        "1,0,1000000,35,0,0,0"}},
      {"1,0,100000,743,0,0,0|1,0,100000,743,0,0,0,9",
       {"Event 2 of EventConfigs (\"1,0,100000,743,0,0,0,9\") is not seven decimal numbers "
        "separated by commas: it has 8 fields; those after the seventh are ignored; it reads "
        "as 1,0,100000,743,0,0,0"}},
      {"1,0,100000",
       {"Event 1 of EventConfigs (\"1,0,100000\") is not seven decimal numbers separated by "
        "commas: it has 3 fields; the others keep their defaults; it reads as "
        "1,0,100000,743,3,0,0"}},
      {"1,0,100000,743,4,0,0",
       {"Event 1 of EventConfigs (\"1,0,100000,743,4,0,0\") asks for precise 4, beyond 3: "
        "only its low two bits count, so the event is opened with precise 0; it reads as "
        "1,0,100000,743,4,0,0"}},
      {"1,0,-5,743,0,0,0",
       {"Event 1 of EventConfigs (\"1,0,-5,743,0,0,0\") is not seven decimal numbers "
        "separated by commas: field 3 (period) is negative; it reads as "
        "1,0,18446744073709551611,743,0,0,0"}},
      {"4294967296,0,100000,743,0,0,0",
       {"Event 1 of EventConfigs (\"4294967296,0,100000,743,0,0,0\") is not seven decimal "
        "numbers separated by commas: field 1 (type) is larger than 4294967295; it reads as "
        "4294967295,0,100007,743,3,0,0"}},
      // A blank entry is no entry, as an empty one.
      {"1,0,100000,743,0,0,0| \t|", {}},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          MapLimitSys sys(1u << 18);
          QVPPerfHandler h(nullptr, nullptr, &sys);
          h.configure({{"EventConfigs", c.event_configs}});
        },
        &err))
        << c.event_configs;
    std::vector<std::string> warnings;
    for (const qvprof_test::LogLine& l : qvprof_test::ParseLogLinesOrFail(err)) {
      if (l.level == "WARNING") warnings.push_back(l.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.event_configs << "\n" << err;
  }
}

TEST(PerfConfigureTest, EmptyEventConfigsAreRefused) {
  MapLimitSys sys(1u << 18);
  QVPPerfHandler h(nullptr, nullptr, &sys);
  EXPECT_EQ(h.configure({{"EventConfigs", "||"}}).code(), error::INVALID_ARGUMENT);
  EXPECT_EQ(h.configure({{"EventConfigs", " | \t"}}).code(), error::INVALID_ARGUMENT);
  // Blanks only are no value: the built-in settings.
  ASSERT_TRUE(h.configure({{"EventConfigs", "  "}}).ok());
  EXPECT_EQ(h.configs().size(), 4u);
}

}  // namespace
}  // namespace qvprofiler
