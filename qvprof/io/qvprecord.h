// The trace record: a 24-byte header, call-chain entries, then a payload.
// This layout is part of the trace-file format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvprofiler {

enum QVPHardwareType : uint32_t {
  CPU = 0,
  GPU = 1,
  VELOK = 2,
  DORASK = 3,
  ZUMERIL = 4,
  ANNOTATION = 5,
  NUM_HW_TYPES = 6,
};

}  // namespace qvprofiler

// The event word as bit fields, least significant bit first.
struct QVPRecordEventType {
  uint32_t event_type : 20;
  uint32_t device_id : 8;
  uint32_t hw_type : 4;

  // The same four bytes as one 32-bit value.
  static constexpr uint32_t pack(uint32_t hw_type, uint32_t device_id, uint32_t event_type) {
    return ((hw_type & 0xFu) << 28) | ((device_id & 0xFFu) << 20) | (event_type & 0xFFFFFu);
  }
  uint32_t word() const { return pack(hw_type, device_id, event_type); }
};

struct CallChain {
  uint64_t from;
  uint64_t to;
};

struct QVPRecord {
  uint64_t timestamp;
  union {
    uint32_t event_type;
    QVPRecordEventType enc;
  };
  uint32_t pid;
  uint32_t tid;
  uint16_t call_chain_size;
  uint16_t payload_size;
  char data[];  // call_chain_size CallChain entries, then payload_size bytes
};

static_assert(sizeof(QVPRecordEventType) == 4, "event word is 32 bits");
static_assert(sizeof(CallChain) == 16, "call-chain entry is 16 bytes");
static_assert(offsetof(CallChain, to) == 8, "CallChain.to offset");
static_assert(sizeof(QVPRecord) == 24, "record header is 24 bytes");
static_assert(offsetof(QVPRecord, timestamp) == 0, "timestamp offset");
static_assert(offsetof(QVPRecord, event_type) == 8, "event word offset");
static_assert(offsetof(QVPRecord, pid) == 12, "pid offset");
static_assert(offsetof(QVPRecord, tid) == 16, "tid offset");
static_assert(offsetof(QVPRecord, call_chain_size) == 20, "call_chain_size offset");
static_assert(offsetof(QVPRecord, payload_size) == 22, "payload_size offset");
static_assert(offsetof(QVPRecord, data) == 24, "record data offset");

namespace qvprofiler {

constexpr size_t kRecordHeaderSize = sizeof(QVPRecord);

// Bytes of a record with the given sizes.
constexpr size_t record_size(uint32_t call_chain_size, uint32_t payload_size) {
  return kRecordHeaderSize + 16u * static_cast<size_t>(call_chain_size) + payload_size;
}

// Number of call-chain entries that n return addresses take.
constexpr uint32_t callchain_entries(uint64_t n) { return static_cast<uint32_t>((n + 1) / 2); }

// Writes the 24-byte header of a reserved record in place.
inline void write_record_header(QVPRecord* rec, uint64_t timestamp, uint32_t event_type,
                                uint32_t pid, uint32_t tid, uint16_t call_chain_size,
                                uint16_t payload_size) {
  rec->timestamp = timestamp;
  rec->event_type = event_type;
  rec->pid = pid;
  rec->tid = tid;
  rec->call_chain_size = call_chain_size;
  rec->payload_size = payload_size;
}

// Packs n addresses two to an entry into callchain_entries(n) entries; the
// second half of the last entry is 0 when n is odd.
void pack_callchain(const uint64_t* addrs, uint64_t n, CallChain* out);

}  // namespace qvprofiler
