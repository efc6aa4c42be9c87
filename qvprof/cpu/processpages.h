// The reader of one perf ring buffer: walks the records the kernel has
// published since the last call, translates each known kind into one CPU
// trace record, and hands the space back to the kernel record by record.
//
// Nothing the kernel (or anything else writing into the shared mapping)
// puts there is trusted: the data size must match the mapping, every record
// must lie whole between tail and head, and every field is read within its
// record.
#pragma once

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>

#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprofiler {

class PerfSys;

// The sample_type bits whose fields the reader can walk past or carry. Every
// other bit (read values, raw data, branch stacks, registers, user stacks,
// aux data) puts fields of variable size before or around the call chain.
constexpr uint64_t kReadableSampleBits =
    PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR | PERF_SAMPLE_ID |
    PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CALLCHAIN |
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC |
    PERF_SAMPLE_TRANSACTION | PERF_SAMPLE_PHYS_ADDR;

inline bool sample_type_readable(uint64_t sample_type) {
  return (sample_type & ~kReadableSampleBits) == 0;
}

// Bytes of the sample-identity fields that sample_id_all appends to every
// record other than a sample.
size_t sample_id_size(uint64_t sample_type);

// One mapped ring buffer as its reader sees it.
struct PerfRing {
  perf_event_mmap_page* page = nullptr;  // control page; data starts one system page later
  uint64_t data_size = 0;                // bytes of the mapped data area
  uint64_t sample_type = 0;              // the sample_type the event was opened with
  // Set when the ring was found damaged: its reading has ended for good
  // (one ERROR line said why).
  bool broken = false;
  // Records consumed without a complete trace record: malformed ones
  // (written bounded, or skipped when too short for their fixed fields), and
  // wrapped ones for which no copy buffer could be had.
  uint64_t malformed = 0;
  uint64_t skipped = 0;
};

// Drains `ring` up to the head read at entry. `cpu` names the ring in log
// lines; every record takes its device from the cpu the kernel wrote into
// it. page_buffer/page_buffer_size are the caller's copy buffer for records
// that wrap the end of the data area (a block from sys->Malloc, or null and
// 0): it is replaced by a block of exactly the needed size when too small,
// or left null with size 0 after a failed allocation. Records the helper
// refuses are consumed; the helper counts them. Returns false when the ring
// is broken.
bool process_pages(int cpu, PerfRing* ring, void** page_buffer, size_t* page_buffer_size,
                   QVPBufferRecordHelper* rh, PerfSys* sys);

// Translates the one whole kernel record at ehdr (ehdr->size bytes, 8-byte
// aligned) into a trace record through rh. Returns false when the record
// was malformed: fields bounded to its size (a call chain or file name
// running past it), or too short for its fixed fields (then nothing is
// written).
bool parse_event(int cpu, uint64_t sample_type, const perf_event_header* ehdr,
                 QVPBufferRecordHelper* rh);

}  // namespace qvprofiler
