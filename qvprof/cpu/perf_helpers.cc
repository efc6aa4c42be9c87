/*
 * Turns numeric perf_event_attr fields into readable names for log lines by indexing fixed tables
 * of the kernel's enumerator names. Each table lists its enumerators in numeric order, so an index
 * equals the value it names; static_asserts check the last value of several enumerations against
 * their table's end. Bit fields are decoded one bit at a time into names joined by
 * dump_flag_vector. Values past a table's end get a fixed placeholder instead of an out-of-range
 * read.
 */
#include "qvprof/cpu/perf_helpers.h"

#include <linux/perf_event.h>

#include <sstream>

namespace {

// The # operator stringizes its argument without macro-expanding it, so each table holds the
// enumerator's spelling rather than its number.
#define QVP_NAME(x) #x

// Indexed by perf_type_id value: PERF_TYPE_RAW is 4, so kEventTypes[4] reads "PERF_TYPE_RAW".
const char* const kEventTypes[] = {
    QVP_NAME(PERF_TYPE_HARDWARE), QVP_NAME(PERF_TYPE_SOFTWARE),   QVP_NAME(PERF_TYPE_TRACEPOINT),
    QVP_NAME(PERF_TYPE_HW_CACHE), QVP_NAME(PERF_TYPE_RAW),        QVP_NAME(PERF_TYPE_BREAKPOINT),
};
// If the enumeration's last value moves, compilation fails here instead of the names shifting
// against their numbers.
static_assert(PERF_TYPE_BREAKPOINT == 5, "perf_type_id order");

const char* const kHwIds[] = {
    QVP_NAME(PERF_COUNT_HW_CPU_CYCLES),
    QVP_NAME(PERF_COUNT_HW_INSTRUCTIONS),
    QVP_NAME(PERF_COUNT_HW_CACHE_REFERENCES),
    QVP_NAME(PERF_COUNT_HW_CACHE_MISSES),
    QVP_NAME(PERF_COUNT_HW_BRANCH_INSTRUCTIONS),
    QVP_NAME(PERF_COUNT_HW_BRANCH_MISSES),
    QVP_NAME(PERF_COUNT_HW_BUS_CYCLES),
    QVP_NAME(PERF_COUNT_HW_STALLED_CYCLES_FRONTEND),
    QVP_NAME(PERF_COUNT_HW_STALLED_CYCLES_BACKEND),
    QVP_NAME(PERF_COUNT_HW_REF_CPU_CYCLES),
};
static_assert(PERF_COUNT_HW_REF_CPU_CYCLES == 9, "perf_hw_id order");

const char* const kSwIds[] = {
    QVP_NAME(PERF_COUNT_SW_CPU_CLOCK),        QVP_NAME(PERF_COUNT_SW_TASK_CLOCK),
    QVP_NAME(PERF_COUNT_SW_PAGE_FAULTS),      QVP_NAME(PERF_COUNT_SW_CONTEXT_SWITCHES),
    QVP_NAME(PERF_COUNT_SW_CPU_MIGRATIONS),   QVP_NAME(PERF_COUNT_SW_PAGE_FAULTS_MIN),
    QVP_NAME(PERF_COUNT_SW_PAGE_FAULTS_MAJ),  QVP_NAME(PERF_COUNT_SW_ALIGNMENT_FAULTS),
    QVP_NAME(PERF_COUNT_SW_EMULATION_FAULTS), QVP_NAME(PERF_COUNT_SW_DUMMY),
    QVP_NAME(PERF_COUNT_SW_BPF_OUTPUT),
};
static_assert(PERF_COUNT_SW_BPF_OUTPUT == 10, "perf_sw_ids order");

const char* const kCacheIds[] = {
    QVP_NAME(PERF_COUNT_HW_CACHE_L1D),  QVP_NAME(PERF_COUNT_HW_CACHE_L1I),
    QVP_NAME(PERF_COUNT_HW_CACHE_LL),   QVP_NAME(PERF_COUNT_HW_CACHE_DTLB),
    QVP_NAME(PERF_COUNT_HW_CACHE_ITLB), QVP_NAME(PERF_COUNT_HW_CACHE_BPU),
    QVP_NAME(PERF_COUNT_HW_CACHE_NODE),
};
static_assert(PERF_COUNT_HW_CACHE_NODE == 6, "perf_hw_cache_id order");

const char* const kCacheOps[] = {
    QVP_NAME(PERF_COUNT_HW_CACHE_OP_READ),
    QVP_NAME(PERF_COUNT_HW_CACHE_OP_WRITE),
    QVP_NAME(PERF_COUNT_HW_CACHE_OP_PREFETCH),
};

const char* const kCacheResults[] = {
    QVP_NAME(PERF_COUNT_HW_CACHE_RESULT_ACCESS),
    QVP_NAME(PERF_COUNT_HW_CACHE_RESULT_MISS),
};

// Bits 0 to 19 of perf_event_sample_format.
const char* const kSampleBits[] = {
    QVP_NAME(PERF_SAMPLE_IP),           QVP_NAME(PERF_SAMPLE_TID),
    QVP_NAME(PERF_SAMPLE_TIME),         QVP_NAME(PERF_SAMPLE_ADDR),
    QVP_NAME(PERF_SAMPLE_READ),         QVP_NAME(PERF_SAMPLE_CALLCHAIN),
    QVP_NAME(PERF_SAMPLE_ID),           QVP_NAME(PERF_SAMPLE_CPU),
    QVP_NAME(PERF_SAMPLE_PERIOD),       QVP_NAME(PERF_SAMPLE_STREAM_ID),
    QVP_NAME(PERF_SAMPLE_RAW),          QVP_NAME(PERF_SAMPLE_BRANCH_STACK),
    QVP_NAME(PERF_SAMPLE_REGS_USER),    QVP_NAME(PERF_SAMPLE_STACK_USER),
    QVP_NAME(PERF_SAMPLE_WEIGHT),       QVP_NAME(PERF_SAMPLE_DATA_SRC),
    QVP_NAME(PERF_SAMPLE_IDENTIFIER),   QVP_NAME(PERF_SAMPLE_TRANSACTION),
    QVP_NAME(PERF_SAMPLE_REGS_INTR),    QVP_NAME(PERF_SAMPLE_PHYS_ADDR),
};
static_assert(PERF_SAMPLE_PHYS_ADDR == 1u << 19, "perf_event_sample_format order");

// Bits 0 to 16 of perf_branch_sample_type.
const char* const kBranchBits[] = {
    QVP_NAME(PERF_SAMPLE_BRANCH_USER),       QVP_NAME(PERF_SAMPLE_BRANCH_KERNEL),
    QVP_NAME(PERF_SAMPLE_BRANCH_HV),         QVP_NAME(PERF_SAMPLE_BRANCH_ANY),
    QVP_NAME(PERF_SAMPLE_BRANCH_ANY_CALL),   QVP_NAME(PERF_SAMPLE_BRANCH_ANY_RETURN),
    QVP_NAME(PERF_SAMPLE_BRANCH_IND_CALL),   QVP_NAME(PERF_SAMPLE_BRANCH_ABORT_TX),
    QVP_NAME(PERF_SAMPLE_BRANCH_IN_TX),      QVP_NAME(PERF_SAMPLE_BRANCH_NO_TX),
    QVP_NAME(PERF_SAMPLE_BRANCH_COND),       QVP_NAME(PERF_SAMPLE_BRANCH_CALL_STACK),
    QVP_NAME(PERF_SAMPLE_BRANCH_IND_JUMP),   QVP_NAME(PERF_SAMPLE_BRANCH_CALL),
    QVP_NAME(PERF_SAMPLE_BRANCH_NO_FLAGS),   QVP_NAME(PERF_SAMPLE_BRANCH_NO_CYCLES),
    QVP_NAME(PERF_SAMPLE_BRANCH_TYPE_SAVE),
};
static_assert(PERF_SAMPLE_BRANCH_TYPE_SAVE == 1u << 16, "perf_branch_sample_type order");

#undef QVP_NAME

// Entry i of names names bit i. Set bits at or above N are dropped silently. For example, 0x3 with
// kSampleBits gives "PERF_SAMPLE_IP | PERF_SAMPLE_TID", and 0 gives "-1".
template <size_t N>
std::string bit_names(uint64_t bits, const char* const (&names)[N]) {
  std::vector<std::string> set;
  for (size_t i = 0; i < N; ++i) {
    // uint64_t{1} keeps the shift 64 bits wide, so no index in range overflows an int.
    if (bits & (uint64_t{1} << i)) set.emplace_back(names[i]);
  }
  return dump_flag_vector(set);
}

}  // namespace

std::string decode_perf_event_type(uint64_t ptype) {
  // Types 0 to 5 are named; any other value, such as a PMU's own type, prints as "0".
  if (ptype < sizeof(kEventTypes) / sizeof(kEventTypes[0])) return kEventTypes[ptype];
  return "0";
}

std::string decode_perf_config(uint64_t event_type, uint64_t config) {
  switch (event_type) {
    case PERF_TYPE_HARDWARE:
      // A config past the table's end prints as "-1".
      return config < sizeof(kHwIds) / sizeof(kHwIds[0]) ? kHwIds[config] : "-1";
    case PERF_TYPE_SOFTWARE:
      return config < sizeof(kSwIds) / sizeof(kSwIds[0]) ? kSwIds[config] : "-1";
    case PERF_TYPE_HW_CACHE: {
      std::string cache = "unknown", op = "unknown", res = "unknown";
      // A cache config packs the cache id in bits 0 to 7, the operation in bits 8 to 15 and the
      // result from bit 16 up. For example, 0x10002 gives c=2, o=0, r=1, which reads
      // "PERF_COUNT_HW_CACHE_LL | PERF_COUNT_HW_CACHE_OP_READ<<8 |
      // PERF_COUNT_HW_CACHE_RESULT_MISS<<16".
      const uint64_t c = config & 0xFF;
      const uint64_t o = (config >> 8) & 0xFF;
      // Bits 16 to 47 form the result, so any stray bit in that range pushes r out of range and
      // the result prints as "unknown".
      const uint32_t r = static_cast<uint32_t>((config >> 16) & 0xFFFFFFFFu);
      if (c < sizeof(kCacheIds) / sizeof(kCacheIds[0])) cache = kCacheIds[c];
      if (o < sizeof(kCacheOps) / sizeof(kCacheOps[0])) op = kCacheOps[o];
      if (r < sizeof(kCacheResults) / sizeof(kCacheResults[0])) res = kCacheResults[r];
      return cache + " | " + op + "<<8 | " + res + "<<16";
    }
    case PERF_TYPE_RAW: {
      std::ostringstream os;
      // Raw configs are printed in hexadecimal with no prefix: 0x1c2 prints as "1c2".
      os << std::hex << config;
      return os.str();
    }
    default:
      // Tracepoint, breakpoint and dynamic PMU types all print as "Unknown".
      return "Unknown";
  }
}

std::string decode_sample_type(uint64_t sample_type) { return bit_names(sample_type, kSampleBits); }

std::string decode_branch_sample_type(uint64_t sample_type) {
  return bit_names(sample_type, kBranchBits);
}

std::string dump_flag_vector(const std::vector<std::string>& flags) {
  // "-1" marks a field with no named bit set.
  if (flags.empty()) return "-1";
  std::string out = flags[0];
  for (size_t i = 1; i < flags.size(); ++i) out += " | " + flags[i];
  return out;
}
