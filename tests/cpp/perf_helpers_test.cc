// The decoders that name the fields of a perf event attribute in log lines.
#include <gtest/gtest.h>

#include <string>

#include "qvprof/cpu/perf_helpers.h"

namespace qvprofiler {
namespace {

// The expected strings show the decoders' conventions. An unnamed event type gives "0", and an
// empty or unnamed flag set gives "-1". Type 4 configs print as hex, so 8401 becomes 20d1. Type 3
// configs split into cache, op<<8 and result<<16, so 0x010102 reads LL, WRITE, MISS, and an
// out-of-range field, including a bit at 24, prints "unknown". Sample-type bits 0, 1, 2, 5, 6, 7
// and 9 (0x2E7) join with " | ".
TEST(PerfDecodersTest, Table) {
  // got is filled as the array is built, so every decoder runs before the first comparison.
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
  // EXPECT_EQ keeps checking after a mismatch. Cases carry no name, so a failure shows only the
  // two strings.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qvprofiler
