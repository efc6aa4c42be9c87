// The ring size of each event ("Log2NumPages"): a power of two within the
// reader's range, brought down to what the kernel maps.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvprofiler
