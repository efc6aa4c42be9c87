// The handler's reading of the "PERF" section: the built-in settings, the
// sample type, the on/off settings and the record helpers of each mode.
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_config_fakes.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::MapLimitSys;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::Software;

// With an empty section the handler takes four built-in settings, each shown as type, config,
// period, sample type, precise, config1, config2, and it uses 743 as its sample type. In the usual
// perf_event_open reading, pid 0 with cpu -1 samples the calling process on any CPU.
TEST(PerfConfigureTest, EmptySectionGivesBuiltInSettings) {
  MapLimitSys sys(1u << 18);
  QVPPerfHandler h(nullptr, nullptr, &sys);
  ASSERT_TRUE(h.configure({}).ok());
  ASSERT_EQ(h.configs().size(), 4u);
  EXPECT_EQ(h.configs()[0].to_string(), "4,8401,100007,743,3,0,0");
  EXPECT_EQ(h.configs()[1].to_string(), "4,25166530,2000003,743,0,0,0");
  EXPECT_EQ(h.configs()[2].to_string(), "4,454,100007,743,3,20,0");
  EXPECT_EQ(h.configs()[3].to_string(), "4,448,2000003,743,3,0,0");
  EXPECT_EQ(h.sample_type(), 743u);
  EXPECT_EQ(h.pages_per_handle(), 1024u);
  EXPECT_EQ(h.cpu(), -1);
  EXPECT_EQ(h.pid(), 0);
  EXPECT_FALSE(h.inherit_events());
  EXPECT_TRUE(h.single_worker());
  EXPECT_TRUE(h.shared_buckets());
  EXPECT_TRUE(h.configured());
}

// The sample type is masked before use, and each setting then carries the result. In the cases, 0
// becomes 32 and 71 becomes 103, so bit 32 is always added. 2791 becomes 743 and 2055 becomes 39,
// so bit 2048 is dropped without a refusal.
TEST(PerfConfigureTest, SampleTypeMask) {
  MapLimitSys sys(1u << 18);
  struct Case {
    const char* sample_type;
    uint64_t want;
  } cases[] = {{"0", 32}, {"2791", 743}, {"2055", 39}, {"71", 103}};
  for (const Case& c : cases) {
    QVPPerfHandler h(nullptr, nullptr, &sys);
    ASSERT_TRUE(h.configure({{"PerfSampleType", c.sample_type}}).ok()) << c.sample_type;
    EXPECT_EQ(h.sample_type(), c.want) << c.sample_type;
    EXPECT_EQ(h.configs()[0].sample_type_, c.want);
  }
}

TEST(PerfConfigureTest, SampleBitsTheReaderCannotCarryAreRefused) {
  MapLimitSys sys(1u << 18);
  // Each refused bit is OR-ed onto the accepted 743, so that bit alone makes configure fail.
  const uint64_t refused[] = {PERF_SAMPLE_READ, PERF_SAMPLE_RAW, PERF_SAMPLE_REGS_USER,
                              PERF_SAMPLE_STACK_USER, PERF_SAMPLE_REGS_INTR, PERF_SAMPLE_AUX};
  for (uint64_t bit : refused) {
    QVPPerfHandler h(nullptr, nullptr, &sys);
    Status s = h.configure({{"PerfSampleType", std::to_string(743 | bit)}});
    EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << bit;
    EXPECT_FALSE(h.configured());
    // A failed configure leaves the handler unconfigured, so a later start is refused instead of
    // opening events with a half-read section.
    EXPECT_EQ(h.start().code(), error::FAILED_PRECONDITION);
  }
}

// On/off settings take 0 or a positive number; a negative one keeps the
// default, with a warning. A sample-type bit the profiler has no name for
// is named by its value.
TEST(PerfConfigureTest, NegativeFlagsAndUnknownSampleBits) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        MapLimitSys sys(1u << 18);
        QVPPerfHandler h(nullptr, nullptr, &sys);
        ASSERT_TRUE(h.configure(Software({{"SingleWorker", "-1"},
                                          {"SharedBuckets", "-1"},
                                          {"InheritEvents", "-1"}}))
                        .ok());
        EXPECT_TRUE(h.single_worker());
        EXPECT_TRUE(h.shared_buckets());
        EXPECT_FALSE(h.inherit_events());
      },
      &err));
  // Each of the three on/off settings warns once, and the defaults asserted above stay in force.
  EXPECT_EQ(CountOccurrences(err, "cannot be negative"), 3u) << err;
  // Bits with a known name are listed by name. All unknown bits are merged into one hex mask, as
  // bits 40 and 63 give 0x8000010000000000. PERF_SAMPLE_AUX has no name here, so it is reported by
  // its value.
  struct Case {
    uint64_t sample_type;
    const char* names;
  } cases[] = {
      {uint64_t{1} << 40, "unknown bits 0x10000000000"},
      {743 | PERF_SAMPLE_READ | (uint64_t{1} << 40) | (uint64_t{1} << 63),
       "PERF_SAMPLE_READ | unknown bits 0x8000010000000000"},
      {PERF_SAMPLE_AUX, "unknown bits 0x100000"},
  };
  for (const Case& c : cases) {
    MapLimitSys sys(1u << 18);
    QVPPerfHandler h(nullptr, nullptr, &sys);
    EXPECT_EQ(h.configure({{"PerfSampleType", std::to_string(c.sample_type)}}),
              Status(error::INVALID_ARGUMENT,
                     std::string("Perf sample type asks for fields the reader cannot carry: ") +
                         c.names));
  }
}

// "PerfEventType" selects nothing: the configuration's log block names the
// types of the events that are opened, whatever "PerfEventType" says.
TEST(PerfConfigureTest, LoggedEventTypeIsThatOfTheEvents) {
  // The third case lists types 1, 4, 1 and 9. The log names them once each in order of first
  // appearance, SOFTWARE, RAW, then "type 9" for the type without a name.
  struct Case {
    ConfigMap conf;
    const char* types;
  } cases[] = {
      {{{"PerfEventType", "0"}}, "PERF_TYPE_RAW"},
      {Software({{"PerfEventType", "0"}}), "PERF_TYPE_SOFTWARE"},
      {{{"EventConfigs", "1,0,100000,743,0,0,0|4,192,100007,743,0,0,0|1,1,100000,743,0,0,0|"
                         "9,3,100000,743,0,0,0"}},
       "PERF_TYPE_SOFTWARE, PERF_TYPE_RAW, type 9"},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&c] {
          MapLimitSys sys(1u << 18);
          QVPPerfHandler h(nullptr, nullptr, &sys);
          ASSERT_TRUE(h.configure(c.conf).ok());
        },
        &err));
    // Exactly one event-type line is logged per configure. Matching it with the trailing newline
    // makes sure no further type follows.
    EXPECT_EQ(CountOccurrences(err, "Event Type       = "), 1u) << err;
    EXPECT_EQ(CountOccurrences(err, std::string("Event Type       = ") + c.types + "\n"), 1u)
        << err;
  }
}

// A collector built on its own queues owns one record helper. Only when both SingleWorker and
// SharedBuckets are 0 and no CPU is given does it own one per configured CPU, and naming a CPU
// brings that back to one. A collector given an external helper owns none.
TEST(PerfConfigureTest, OwnHelperCountFollowsTheMode) {
  MapLimitSys sys(1u << 18);
  QVPQueue<QVPBuffer> fill(4, 4096), write;
  struct Case {
    const char* single;
    const char* shared;
    const char* cpu;
    bool on_helper;
    uint32_t want;
  } cases[] = {
      {"1", "1", "", false, 1},
      {"1", "0", "", false, 1},
      {"0", "1", "", false, 1},
      {"0", "0", "", false, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF))},
      {"0", "0", "1", false, 1},
      {"1", "1", "", true, 0},
      {"0", "1", "", true, 0},
  };
  // A fresh collector is made for each case, so helpers from an earlier configure cannot count
  // toward the next.
  for (const Case& c : cases) {
    std::unique_ptr<QVPPerfCollector> col;
    if (c.on_helper) {
      col.reset(new QVPPerfCollector("PERFCollector",
                                     std::make_shared<QVPBufferRecordHelper>(&fill, &write), &sys));
    } else {
      col.reset(new QVPPerfCollector("PERFCollector", &fill, &write, &sys));
    }
    // Software() supplies the event settings, so each case differs only in the three mode keys.
    ASSERT_TRUE(col->configure(Software({{"SingleWorker", c.single},
                                         {"SharedBuckets", c.shared},
                                         {"CPU", c.cpu}}))
                    .ok());
    EXPECT_EQ(col->own_helper_count(), c.want) << c.single << c.shared << c.cpu << c.on_helper;
  }
}

}  // namespace
}  // namespace qvprofiler
