// CPU trace records: the record kinds written for perf events and their
// payloads. These layouts are part of the trace-file format.
//
// Every CPU record carries the event word ((cpu & 0xFF) << 20) | kind with
// hardware type CPU. Timestamps are the kernel's perf clock, except for
// CONFIGURATION records, which carry CLOCK_MONOTONIC_RAW.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvprecord.h"

namespace qvprofiler {

class PerfSys;

// One opened perf event.
struct PerfConfFD {
  uint64_t config = 0;
  uint64_t sampling_rate = 0;  // sample_period
  uint64_t config1 = 0;
  uint64_t config2 = 0;
  uint32_t type = 0;
  uint32_t precise = 0;  // precise_ip, 0 to 3
  int64_t fd = -1;
  // The sample_type the event was opened with: the ring-buffer reader
  // decodes the event's records by it.
  uint64_t sample_type = 0;
};

namespace perfevent {

enum QVPPerfEventTypes : uint32_t {
  CONFIGURATION = 0,
  SAMPLE = 1,
  THROTTLE = 2,
  UNTHROTTLE = 3,
  LOST = 4,
  READ = 5,  // never written
  MMAP = 6,
  FORK = 7,
  EXIT = 8,
  PERF_EVENT_MAX = 9,  // number of kinds, never written
};

// Event word of a CPU record written on `cpu`.
constexpr uint32_t cpu_event_word(uint32_t cpu, uint32_t kind) {
  return QVPRecordEventType::pack(CPU, cpu & 0xFFu, kind);
}

struct QVPPerfConfigData {
  uint64_t config;
  uint64_t config1;
  uint64_t config2;
  uint32_t type;
  uint32_t precise;
  uint64_t sample_period;
  uint64_t format_id;  // PERF_EVENT_IOC_ID of the event: the id of its samples
};
static_assert(sizeof(QVPPerfConfigData) == 48, "CONFIGURATION payload is 48 bytes");
static_assert(offsetof(QVPPerfConfigData, config1) == 8, "config1 offset");
static_assert(offsetof(QVPPerfConfigData, config2) == 16, "config2 offset");
static_assert(offsetof(QVPPerfConfigData, type) == 24, "type offset");
static_assert(offsetof(QVPPerfConfigData, precise) == 28, "precise offset");
static_assert(offsetof(QVPPerfConfigData, sample_period) == 32, "sample_period offset");
static_assert(offsetof(QVPPerfConfigData, format_id) == 40, "format_id offset");

// SAMPLE payload; the call chain precedes it as CallChain entries.
struct QVPPerfSample {
  uint64_t ip;
  uint64_t id;
  uint64_t stream_id;
};
static_assert(sizeof(QVPPerfSample) == 24, "SAMPLE payload is 24 bytes");
static_assert(offsetof(QVPPerfSample, id) == 8, "sample id offset");
static_assert(offsetof(QVPPerfSample, stream_id) == 16, "sample stream_id offset");

// MMAP payload: 48 bytes of fixed fields, then the file name with its NUL,
// in an area of strsize + 1 rounded up to a multiple of 8.
struct QVPPerfMMap {
  uint64_t id;
  uint64_t stream_id;
  uint64_t addr;
  uint64_t len;
  uint64_t pgoff;
  uint64_t strsize;  // file name length without the NUL
  char filename[];
};
static_assert(sizeof(QVPPerfMMap) == 48, "MMAP fixed payload is 48 bytes");
static_assert(offsetof(QVPPerfMMap, addr) == 16, "mmap addr offset");
static_assert(offsetof(QVPPerfMMap, len) == 24, "mmap len offset");
static_assert(offsetof(QVPPerfMMap, pgoff) == 32, "mmap pgoff offset");
static_assert(offsetof(QVPPerfMMap, strsize) == 40, "mmap strsize offset");
static_assert(offsetof(QVPPerfMMap, filename) == 48, "mmap filename offset");

// Bytes of the file-name area for a name of n characters.
constexpr uint32_t mmap_name_area(uint64_t n) { return static_cast<uint32_t>((n + 8) & ~uint64_t{7}); }

struct QVPPerfLost {
  uint64_t id;
  uint64_t stream_id;
  uint64_t lost;
};
static_assert(sizeof(QVPPerfLost) == 24, "LOST payload is 24 bytes");
static_assert(offsetof(QVPPerfLost, lost) == 16, "lost offset");

struct QVPPerfExitFork {
  uint64_t id;
  uint64_t stream_id;
  uint32_t ppid;
  uint32_t ptid;
};
static_assert(sizeof(QVPPerfExitFork) == 24, "EXIT/FORK payload is 24 bytes");
static_assert(offsetof(QVPPerfExitFork, ppid) == 16, "ppid offset");
static_assert(offsetof(QVPPerfExitFork, ptid) == 20, "ptid offset");

struct QVPPerfThrottle {
  uint64_t id;
  uint64_t stream_id;
};
static_assert(sizeof(QVPPerfThrottle) == 16, "THROTTLE payload is 16 bytes");

}  // namespace perfevent

// Writes the CONFIGURATION record of one opened event through rh (nothing
// when rh is null). format_id is 0 when the id query fails.
void save_perf_config(QVPBufferRecordHelper* rh, const PerfConfFD& conf, PerfSys* sys);

}  // namespace qvprofiler
