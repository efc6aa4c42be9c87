// The decoders for log text, event-setting parsing, the event attribute,
// and the handler's reading of the "PERF" section.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "qvprof/cpu/perf_helpers.h"
#include "qvprof/cpu/processpages.h"
#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "tests/support/child.h"
#include "tests/support/fake_perf_kernel.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::RunInChildCapturingStderr;

TEST(PerfDecodersTest, Table) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {decode_perf_event_type(6), "0"},
      {decode_perf_event_type(3), "PERF_TYPE_HW_CACHE"},
      {decode_perf_event_type(0), "PERF_TYPE_HARDWARE"},
      {decode_perf_config(0, 9), "PERF_COUNT_HW_REF_CPU_CYCLES"},
      {decode_perf_config(0, 10), "-1"},
      {decode_perf_config(1, 10), "PERF_COUNT_SW_BPF_OUTPUT"},
      {decode_perf_config(1, 0), "PERF_COUNT_SW_CPU_CLOCK"},
      {decode_perf_config(1, 11), "-1"},
      {decode_perf_config(4, 8401), "20d1"},
      {decode_perf_config(2, 1), "Unknown"},
      {decode_perf_config(5, 0), "Unknown"},
      {decode_perf_config(3, 0),
       "PERF_COUNT_HW_CACHE_L1D | PERF_COUNT_HW_CACHE_OP_READ<<8 | "
       "PERF_COUNT_HW_CACHE_RESULT_ACCESS<<16"},
      {decode_perf_config(3, 0x10000),
       "PERF_COUNT_HW_CACHE_L1D | PERF_COUNT_HW_CACHE_OP_READ<<8 | "
       "PERF_COUNT_HW_CACHE_RESULT_MISS<<16"},
      {decode_perf_config(3, 0x010102),
       "PERF_COUNT_HW_CACHE_LL | PERF_COUNT_HW_CACHE_OP_WRITE<<8 | "
       "PERF_COUNT_HW_CACHE_RESULT_MISS<<16"},
      {decode_perf_config(3, 7),
       "unknown | PERF_COUNT_HW_CACHE_OP_READ<<8 | PERF_COUNT_HW_CACHE_RESULT_ACCESS<<16"},
      {decode_perf_config(3, uint64_t{1} << 24),
       "PERF_COUNT_HW_CACHE_L1D | PERF_COUNT_HW_CACHE_OP_READ<<8 | unknown<<16"},
      {decode_sample_type(0), "-1"},
      {decode_sample_type(uint64_t{1} << 20), "-1"},
      {decode_sample_type(0x2E7),
       "PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CALLCHAIN | "
       "PERF_SAMPLE_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_STREAM_ID"},
      {decode_branch_sample_type(3), "PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL"},
      {decode_branch_sample_type(uint64_t{1} << 17), "-1"},
      {dump_flag_vector({}), "-1"},
      {dump_flag_vector({"a"}), "a"},
      {dump_flag_vector({"a", "b", "c"}), "a | b | c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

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

// A fake kernel for configure: events always open; rings map up to a limit.
class MapLimitSys : public PerfSys {
 public:
  explicit MapLimitSys(uint32_t max_pages) : max_pages_(max_pages) {}
  int PerfEventOpen(perf_event_attr*, pid_t, int, int, unsigned long) override {
    return dup(2);
  }
  void* MapRing(int, size_t length) override {
    if (length > (size_t{max_pages_} + 1) * PageSize()) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    ++maps_;
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  // Temporary directories stand for cgroup directories unless real_fs_type.
  int FstatFs(int fd, struct statfs* out) override {
    const int rc = PerfSys::FstatFs(fd, out);
    if (rc == 0 && !real_fs_type) out->f_type = CGROUP2_SUPER_MAGIC;
    return rc;
  }
  int maps_ = 0;
  bool real_fs_type = false;

 private:
  uint32_t max_pages_;
};

ConfigMap Software(ConfigMap extra = {}) {
  extra["EventConfigs"] = qvprof_test::CpuClockSetting();
  return extra;
}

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
  const uint64_t refused[] = {PERF_SAMPLE_READ, PERF_SAMPLE_RAW, PERF_SAMPLE_REGS_USER,
                              PERF_SAMPLE_STACK_USER, PERF_SAMPLE_REGS_INTR, PERF_SAMPLE_AUX};
  for (uint64_t bit : refused) {
    QVPPerfHandler h(nullptr, nullptr, &sys);
    Status s = h.configure({{"PerfSampleType", std::to_string(743 | bit)}});
    EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << bit;
    EXPECT_FALSE(h.configured());
    EXPECT_EQ(h.start().code(), error::FAILED_PRECONDITION);
  }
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

// A process id or CPU number beyond the kernel's int has no sensible
// stand-in: configure refuses it, naming the setting and its text, and
// leaves the handler unconfigured. The bounds themselves are taken.
TEST(PerfConfigureTest, TargetsBeyondTheKernelsRangeAreRefused) {
  struct Case {
    const char* key;
    const char* text;
    const char* refusal;  // nullptr: accepted
    int32_t pid, cpu;     // when accepted
  } cases[] = {
      {"PID", "4294967297",
       "Invalid PID \"4294967297\": a number from -2147483648 to 2147483647 is needed"},
      {"PID", "99999999999999999999",
       "Invalid PID \"99999999999999999999\": a number from -2147483648 to 2147483647 is "
       "needed"},
      {"CPU", "4294967296",
       "Invalid CPU \"4294967296\": a number from -2147483648 to 2147483647 is needed"},
      {"CPU", "-2147483649x",
       "Invalid CPU \"-2147483649x\": a number from -2147483648 to 2147483647 is needed"},
      {"PID", "2147483647", nullptr, 2147483647, -1},
      {"CPU", "-2147483648", nullptr, 0, -2147483647 - 1},
      {"PID", "", nullptr, 0, -1},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          MapLimitSys sys(1u << 18);
          QVPPerfHandler h(nullptr, nullptr, &sys);
          Status s = h.configure(Software({{c.key, c.text}}));
          if (c.refusal == nullptr) {
            ASSERT_TRUE(s.ok()) << s;
            EXPECT_EQ(h.pid(), c.pid);
            EXPECT_EQ(h.cpu(), c.cpu);
            return;
          }
          EXPECT_EQ(s.code(), error::INVALID_ARGUMENT);
          EXPECT_EQ(s.message(), c.refusal);
          EXPECT_FALSE(h.configured());
          EXPECT_EQ(h.start().code(), error::FAILED_PRECONDITION);
        },
        &err))
        << c.key << "=" << c.text;
    if (c.refusal != nullptr) {
      EXPECT_EQ(CountOccurrences(err, c.refusal), 1u) << err;
      EXPECT_EQ(CountOccurrences(err, "LOG(WARNING)"), 0u) << err;
      EXPECT_EQ(CountOccurrences(err, "Perf capture configuration="), 0u) << err;
    }
  }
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

// A fake kernel that refuses what the real one refuses for the cases below:
// a period with the top bit set, process 4242, CPU 1 (offline).
class RefusingSys : public MapLimitSys {
 public:
  RefusingSys() : MapLimitSys(1u << 18) {}
  int PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group,
                    unsigned long flags) override {
    errno = attr->sample_period >> 63 ? EINVAL : pid == 4242 ? ESRCH : cpu == 1 ? ENODEV : 0;
    if (errno != 0) return -1;
    return MapLimitSys::PerfEventOpen(attr, pid, cpu, group, flags);
  }
};

// A refused entry is named by its place and its text as written, with what
// it reads as; a target the kernel refuses, or a CPU this machine does not
// have, fails the start naming the setting and its value.
TEST(PerfConfigureTest, RefusalsNameWhatWasWritten) {
  const int cpus = get_nprocs_conf();
  const std::string last = std::to_string(cpus - 1);
  struct Case {
    ConfigMap conf;
    const char* configure;  // the status message of configure, nullptr: OK
    std::string start;      // then that of start
  } cases[] = {
      {{{"EventConfigs", "1,0,100000,743,0,0,0|1,0,-1,743,0,0,0"}},
       "Perf event configuration is invalid! Event 2 of EventConfigs (\"1,0,-1,743,0,0,0\") is "
       "refused by the kernel (Invalid argument); it reads as 1,0,18446744073709551615,743,0,0,0",
       ""},
      {Software({{"CPU", std::to_string(cpus)}}), nullptr,
       "Invalid CPU " + std::to_string(cpus) + ": this machine has CPUs 0 to " + last +
           " (-1 samples every CPU)"},
      {Software({{"CPU", "100"}}), nullptr,
       "Invalid CPU 100: this machine has CPUs 0 to " + last + " (-1 samples every CPU)"},
      {Software({{"CPU", "-2"}}), nullptr,
       "Invalid CPU -2: this machine has CPUs 0 to " + last + " (-1 samples every CPU)"},
      {Software({{"PID", "4242"}}), nullptr,
       "PID 4242 names no process or thread: No such process"},
      {Software({{"CPU", "1"}}), nullptr, "CPU 1 cannot be sampled: No such device"},
  };
  for (const Case& c : cases) {
    if (c.start.find("CPU 1 ") == 0 && cpus < 2) continue;
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          RefusingSys sys;
          QVPQueue<QVPBuffer> fill(4, 4096), write;
          QVPPerfHandler h(&fill, &write, &sys);
          Status s = h.configure(c.conf);
          if (c.configure != nullptr) {
            EXPECT_EQ(s, Status(error::INVALID_ARGUMENT, c.configure));
            return;
          }
          ASSERT_TRUE(s.ok()) << s;
          Status st = h.start();
          EXPECT_EQ(st.message(), c.start);
          EXPECT_FALSE(st.ok());
        },
        &err))
        << c.start;
    // Logged once: the ERROR line says what the status says after its lead.
    const std::string lead = "Perf event configuration is invalid! ";
    const std::string logged = c.configure ? std::string(c.configure).substr(lead.size()) : c.start;
    EXPECT_EQ(CountOccurrences(err, logged), 1u) << err;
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
  EXPECT_EQ(CountOccurrences(err, "cannot be negative"), 3u) << err;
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

TEST(PerfConfigureTest, PageCounts) {
  struct Case {
    const char* l2;
    uint32_t map_limit;
    uint32_t want;
    const char* message;
  } cases[] = {
      {"0", 1u << 18, 128, "Number of pages per perf handle is 1<128, setting it to 128"},
      {"6", 1u << 18, 128, "Number of pages per perf handle is 64<128, setting it to 128"},
      {"8", 1u << 18, 256, "Number of pages per perf handle is 256<512, could lead to dropped"},
      {"9", 1u << 18, 512, nullptr},
      {"18", 1u << 18, 1u << 18, nullptr},
      // What the kernel cannot map is brought down to what it can, once.
      {"19", 1u << 18, 1u << 18,
       "The kernel cannot map rings of 524288 pages per handle; using 262144 pages"},
      {"21", 1u << 18, 1u << 18, "Log2NumPages is 21 which correspond to 2097152 pages"},
      {"31", 1u << 18, 1u << 18, "Reducing it to 20"},
      {"64", 1u << 18, 1u << 18, "Log2NumPages is 64 which correspond to 2^64 pages"},
      // Beyond 32 bits: the largest value, not the low 32 bits (10).
      {"4294967306", 1u << 18, 1u << 18,
       "Setting \"Log2NumPages\" is out of range: \"4294967306\"; using the largest value it "
       "can hold, 4294967295"},
      {"12", 1000, 512,
       "The kernel cannot map rings of 4096 pages per handle; using 512 pages per handle"},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          MapLimitSys sys(c.map_limit);
          QVPPerfHandler h(nullptr, nullptr, &sys);
          ASSERT_TRUE(h.configure(Software({{"Log2NumPages", c.l2}})).ok());
          EXPECT_EQ(h.pages_per_handle(), c.want);
          // Always a power of two.
          EXPECT_EQ(h.pages_per_handle() & (h.pages_per_handle() - 1), 0u);
        },
        &err))
        << c.l2;
    if (c.message != nullptr) {
      EXPECT_EQ(CountOccurrences(err, c.message), 1u) << c.l2 << ": " << err;
    } else {
      EXPECT_EQ(CountOccurrences(err, "WARNING"), 0u) << c.l2 << ": " << err;
      EXPECT_EQ(CountOccurrences(err, "LOG(ERROR)"), 0u) << c.l2 << ": " << err;
    }
  }
}

// A directory of a cgroup file system (version 2 or 1) mounted here, or "".
std::string MountedCgroupDir() {
  std::istringstream in(qvprof_test::ReadFile("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir, type;
    fields >> source >> dir >> type;
    if (type == "cgroup2" || type == "cgroup") return dir;
  }
  return "";
}

TEST(PerfConfigureTest, CgroupDirectory) {
  qvprof_test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.file("plain");
  qvprof_test::WriteFile(file, "x");
  struct Case {
    std::string path;
    bool real_fs_type;  // false: every directory counts as a cgroup
    bool ok;
    std::string message;  // part of the refusal
  } cases[] = {
      {dir.path() + "/missing", false, false, "Cannot open cgroup directory " + dir.path()},
      {fifo, false, false, "Cannot open cgroup directory " + fifo},
      {file, false, false, "Cannot open cgroup directory " + file},
      {dir.path(), false, true, ""},
      // A directory the kernel would refuse only at start, with a bare "Bad
      // file descriptor", is refused here, named.
      {dir.path(), true, false,
       "Cgroup directory " + dir.path() + " is not a cgroup the kernel accepts"},
      {"/tmp", true, false, "Cgroup directory /tmp is not a cgroup the kernel accepts"},
      {MountedCgroupDir(), true, true, ""},
  };
  for (const Case& c : cases) {
    if (c.path.empty()) continue;  // no cgroup file system mounted here
    // A FIFO must not block: the child is bounded.
    std::string err;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [&] {
          MapLimitSys sys(1u << 18);
          sys.real_fs_type = c.real_fs_type;
          QVPPerfHandler h(nullptr, nullptr, &sys);
          Status s = h.configure(Software({{"CgroupDir", c.path}}));
          if (c.ok) {
            EXPECT_TRUE(s.ok()) << s;
            EXPECT_GE(h.cgroup_fd(), 0);
            EXPECT_NE(fcntl(static_cast<int>(h.cgroup_fd()), F_GETFD) & FD_CLOEXEC, 0);
          } else {
            EXPECT_EQ(s.code(), error::INVALID_ARGUMENT) << c.path;
            EXPECT_NE(s.message().find(c.message), std::string::npos) << s;
            EXPECT_EQ(h.cgroup_fd(), -1);
            EXPECT_FALSE(h.configured());
          }
        },
        &err, 20))
        << c.path;
    if (c.real_fs_type && !c.ok) {
      EXPECT_EQ(CountOccurrences(err, "LOG(ERROR)"), 1u) << err;
      EXPECT_EQ(CountOccurrences(err, c.message), 1u) << err;
    }
  }
}

// A cgroup directory the kernel refuses when the capture starts (EBADF or
// ENOENT, as for a version-1 hierarchy without the perf_event controller):
// the failure names the directory. Other refusals name it too.
TEST(PerfConfigureTest, CgroupRefusedAtStartIsNamed) {
  qvprof_test::TempDir dir;
  struct Case {
    int err;
    std::string message;
  } cases[] = {
      {EBADF, "Cgroup directory " + dir.path() +
                  " is not a cgroup the kernel accepts for perf events: Bad file descriptor"},
      {ENOENT, "Cgroup directory " + dir.path() +
                   " is not a cgroup the kernel accepts for perf events: No such file or "
                   "directory"},
      {EACCES, "Permission denied (perf events of cgroup directory " + dir.path() + ")"},
  };
  for (const Case& c : cases) {
    // The process-wide probe of the first start is part of each scenario.
    EXPECT_TRUE(qvprof_test::RunInChild(
        [&] {
          qvprof_test::FakePerfKernel kernel;
          QVPQueue<QVPBuffer> fill(4, 1 << 16), write;
          QVPPerfCollector col("PERFCollector", &fill, &write, &kernel);
          ASSERT_TRUE(col.configure(Software({{"CgroupDir", dir.path()}})).ok());
          kernel.reset_counts();
          // The first start opens the probe event first; the next open is
          // the first event on the cgroup.
          kernel.fail_open_at = QVPPerfHandler::perf_init_done ? 0 : 1;
          kernel.fail_open_errno = c.err;
          Status s = col.start_profiling();
          EXPECT_EQ(s, Status(error::FAILURE, c.message));
          EXPECT_EQ(kernel.open_descriptors(), 0);
        },
        20))
        << c.err;
  }
}

// The same with the real kernel: a cgroup directory of a version-1
// hierarchy without the perf_event controller passes configure (it is a
// cgroup) and is refused at start, named.
TEST(PerfConfigureTest, CgroupWithoutPerfEventsIsNamedByTheKernel) {
  QVP_REQUIRE_PERF();
  std::string path;
  std::istringstream in(qvprof_test::ReadFile("/proc/self/mounts"));
  std::string line;
  while (path.empty() && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, dir, type, options;
    fields >> source >> dir >> type >> options;
    if (type == "cgroup" && options.find("perf_event") == std::string::npos) path = dir;
  }
  if (path.empty()) GTEST_SKIP() << "no version-1 cgroup hierarchy without perf_event here";
  ASSERT_TRUE(qvprof_test::RunInChild(
      [&] {
        QVPQueue<QVPBuffer> fill(4, 1 << 16), write;
        QVPPerfCollector col("PERFCollector", &fill, &write);
        ASSERT_TRUE(col.configure(Software({{"CgroupDir", path}})).ok());
        Status s = col.start_profiling();
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.message().find("Cgroup directory " + path +
                                   " is not a cgroup the kernel accepts for perf events"),
                  std::string::npos)
            << s;
        EXPECT_EQ(qvprof_test::CountPerfFds(), 0);
      },
      60));
}

// The cgroup directory's descriptor is closed when the handler is
// configured again (a refused configuration keeps none) and when it is
// destroyed: collectors configured and deleted over and over, as failed
// profiler configurations do, leave the process's descriptors as they were.
TEST(PerfConfigureTest, CgroupDescriptorIsClosedOnReconfigureAndDestruction) {
  qvprof_test::TempDir dir;
  ASSERT_TRUE(qvprof_test::RunInChild([&dir] {
    MapLimitSys sys(1u << 18);
    QVPQueue<QVPBuffer> fill(2, 4096), write;
    const ConfigMap good = Software({{"CgroupDir", dir.path()}});
    ConfigMap refused = good;
    refused["PerfSampleType"] = std::to_string(743 | PERF_SAMPLE_READ);
    const ConfigMap missing = Software({{"CgroupDir", dir.file("missing")}});
    const size_t before = qvprof_test::ListDir("/proc/self/fd").size();
    for (int i = 0; i < 5; ++i) {
      QVPPerfCollector col("PERFCollector", &fill, &write, &sys);
      ASSERT_TRUE(col.configure(good).ok());
      EXPECT_GE(col.handler()->cgroup_fd(), 0);
      EXPECT_FALSE(col.configure(refused).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
      ASSERT_TRUE(col.configure(good).ok());
      EXPECT_EQ(qvprof_test::ListDir("/proc/self/fd").size(), before + 1);
      EXPECT_FALSE(col.configure(missing).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
      // Without a directory the events follow "PID" again.
      ASSERT_TRUE(col.configure(Software()).ok());
      EXPECT_EQ(col.handler()->cgroup_fd(), -1);
      ASSERT_TRUE(col.configure(good).ok());
    }
    EXPECT_EQ(qvprof_test::ListDir("/proc/self/fd").size(), before);
  }));
}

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
  for (const Case& c : cases) {
    std::unique_ptr<QVPPerfCollector> col;
    if (c.on_helper) {
      col.reset(new QVPPerfCollector("PERFCollector",
                                     std::make_shared<QVPBufferRecordHelper>(&fill, &write), &sys));
    } else {
      col.reset(new QVPPerfCollector("PERFCollector", &fill, &write, &sys));
    }
    ASSERT_TRUE(col->configure(Software({{"SingleWorker", c.single},
                                         {"SharedBuckets", c.shared},
                                         {"CPU", c.cpu}}))
                    .ok());
    EXPECT_EQ(col->own_helper_count(), c.want) << c.single << c.shared << c.cpu << c.on_helper;
  }
}

TEST(PerfCollectorTest, SuspendAndResumeOnlyWarn) {
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [] {
        QVPQueue<QVPBuffer> fill(2, 4096), write;
        QVPPerfCollector col("PERFCollector", &fill, &write);
        EXPECT_TRUE(col.suspend_profiling().ok());
        EXPECT_TRUE(col.resume_profiling().ok());
        // A stop without a capture succeeds and touches nothing.
        EXPECT_TRUE(col.stop_profiling().ok());
        EXPECT_TRUE(col.stop_profiling().ok());
        EXPECT_EQ(col.handler()->stop().code(), error::FAILED_PRECONDITION);
        EXPECT_EQ(col.handler()->flush().message(), "There is nothing to flush!");
      },
      &err));
  EXPECT_EQ(CountOccurrences(err, "PERFCollector Suspend not implemented"), 1u) << err;
  EXPECT_EQ(CountOccurrences(err, "PERFCollector Resume not implemented"), 1u) << err;
}

}  // namespace
}  // namespace qvprofiler
