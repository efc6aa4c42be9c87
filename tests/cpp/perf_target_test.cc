// The capture's target: "PID" and "CPU" beyond the kernel's range are
// refused by configure, and refusals at configure or start name what was
// written.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/sysinfo.h>

#include <string>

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

// A fake kernel that refuses what the real one refuses for the cases below:
// a period with the top bit set, process 4242, CPU 1 (offline), and raw
// events (a machine without a PMU).
class RefusingSys : public MapLimitSys {
 public:
  RefusingSys() : MapLimitSys(1u << 18) {}
  int PerfEventOpen(perf_event_attr* attr, pid_t pid, int cpu, int group,
                    unsigned long flags) override {
    errno = attr->sample_period >> 63     ? EINVAL
            : pid == 4242                 ? ESRCH
            : cpu == 1                    ? ENODEV
            : attr->type == PERF_TYPE_RAW ? ENOENT
                                          : 0;
    if (errno != 0) return -1;
    return MapLimitSys::PerfEventOpen(attr, pid, cpu, group, flags);
  }
};

// A refused entry is named by its place and its text as written, with what
// it reads as; a target the kernel refuses, or a CPU this machine does not
// have, fails the start naming the setting and its value; built-in events
// the machine lacks fail it naming the setting, the event and what works.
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
      {{{"CPU", "0"}}, nullptr,
       "Event 1 of the built-in \"EventConfigs\" (4,8401,100007,743,3,0,0) cannot be opened on "
       "this machine: No such file or directory; set \"EventConfigs\" to events it has: "
       "software events need no hardware counters, e.g. \"1,0,1000000,743,0,0,0\" (cpu-clock "
       "every 1 ms)"},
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

}  // namespace
}  // namespace qvprofiler
