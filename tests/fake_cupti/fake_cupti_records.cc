/*
 * Lays out and reads activity records in the fake's buffers. RecordSize gives each kind's slot as
 * its CUPTI struct size rounded up to 8, or 16 bytes for kinds with no struct here. NextRecord
 * steps from one record to the next by that same size, so whatever fills a buffer must place
 * records RecordSize apart. fake_cupti_make_record builds one record of a kind with every field a
 * fixed function of a seed, so a test can build the expected record again and compare. ResultName
 * maps CUPTI result codes to their enum spellings.
 */
#include "tests/fake_cupti/fake_cupti_records.h"

#include <cupti.h>
#include <string.h>

#include "tests/fake_cupti/fake_cupti_control.h"

namespace fake_cupti {
namespace {

// The slot for kinds with no struct here: the 4-byte kind word plus zero padding, matching the
// 16-byte record fake_cupti_make_record writes for them.
constexpr size_t kOpaqueRecordSize = 16;

// Rounds up to a multiple of 8. For example, 13 gives 20 & ~7 = 16, and 16 stays 16.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// Copies a built record out; 0 when it does not fit.
template <typename T>
size_t Build(T* rec, size_t cap, void* out) {
  // Copies sizeof(T) bytes, which can be fewer than RecordSize of the kind. The rest of the slot
  // is left as the caller had it.
  if (cap < sizeof(T)) return 0;
  memcpy(out, rec, sizeof(T));
  return sizeof(T);
}

// KERNEL and CONCURRENT_KERNEL share one struct, and so do DRIVER and RUNTIME, so each pair has
// one size.
size_t RecordSize(uint32_t kind) {
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY:
      return Align8(sizeof(CUpti_ActivityMemcpy6));
    case CUPTI_ACTIVITY_KIND_MEMSET:
      return Align8(sizeof(CUpti_ActivityMemset4));
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      return Align8(sizeof(CUpti_ActivityKernel10));
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME:
      return Align8(sizeof(CUpti_ActivityAPI));
    case CUPTI_ACTIVITY_KIND_CONTEXT:
      return Align8(sizeof(CUpti_ActivityContext3));
    case CUPTI_ACTIVITY_KIND_NAME:
      return Align8(sizeof(CUpti_ActivityName));
    case CUPTI_ACTIVITY_KIND_MEMCPY2:
      return Align8(sizeof(CUpti_ActivityMemcpyPtoP4));
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
      return Align8(sizeof(CUpti_ActivitySynchronization2));
    default:
      return kOpaqueRecordSize;
  }
}

uint32_t NextRecord(const uint8_t* buffer, size_t valid_size, uint8_t** record) {
  if (buffer == nullptr || record == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  size_t offset = 0;
  // A null *record starts at the first byte of the buffer. Otherwise the kind word of the current
  // record gives the slot size to skip.
  if (*record != nullptr) {
    uint32_t kind;
    memcpy(&kind, *record, sizeof(kind));
    // For example, a record at offset 0 of a kind with no struct here moves the walk to offset 16.
    offset = static_cast<size_t>(*record - buffer) + RecordSize(kind);
  }
  // Running past the valid data is reported as MAX_LIMIT_REACHED, and so is an empty buffer with
  // valid_size 0.
  if (offset >= valid_size) return CUPTI_ERROR_MAX_LIMIT_REACHED;
  // Fewer than 4 bytes left cannot hold a kind word.
  if (valid_size - offset < sizeof(uint32_t)) return CUPTI_ERROR_INVALID_KIND;
  uint32_t kind;
  memcpy(&kind, buffer + offset, sizeof(kind));
  // A zero kind, or a record that valid_size cuts off, is rejected, and *record stays on the
  // previous record.
  if (kind == CUPTI_ACTIVITY_KIND_INVALID || valid_size - offset < RecordSize(kind)) {
    return CUPTI_ERROR_INVALID_KIND;
  }
  *record = const_cast<uint8_t*>(buffer) + offset;
  return CUPTI_SUCCESS;
}

const char* ResultName(uint32_t result) {
  switch (result) {
// Each case returns the enum's own spelling through stringizing.
#define FAKE_CUPTI_RESULT_NAME(r) \
  case r:                         \
    return #r;
    FAKE_CUPTI_RESULT_NAME(CUPTI_SUCCESS)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_PARAMETER)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_DEVICE)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_CONTEXT)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_OPERATION)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_OUT_OF_MEMORY)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_HARDWARE)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_API_NOT_IMPLEMENTED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_MAX_LIMIT_REACHED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_NOT_READY)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_NOT_COMPATIBLE)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_NOT_INITIALIZED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_QUEUE_EMPTY)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_HANDLE)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INVALID_KIND)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_DISABLED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_NOT_SUPPORTED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_INSUFFICIENT_PRIVILEGES)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED)
    FAKE_CUPTI_RESULT_NAME(CUPTI_ERROR_UNKNOWN)
#undef FAKE_CUPTI_RESULT_NAME
    default:
      // Unknown codes give nullptr rather than a text.
      return nullptr;
  }
}

}  // namespace fake_cupti

extern "C" {

size_t fake_cupti_record_size(uint32_t kind) { return fake_cupti::RecordSize(kind); }

size_t fake_cupti_make_record(uint32_t kind, uint64_t seed, const char* name, void* out,
                              size_t cap) {
  // A null out gives 0. cap is checked only in Build or in the 16-byte default case.
  if (out == nullptr) return 0;
  // Times come from the seed. Seed 3 gives start 3000 and end 3500, so the spans of different
  // seeds never overlap.
  const uint64_t start = seed * 1000;
  const uint64_t end = start + 500;
  // Truncated to 32 bits for the narrower fields. The modulo terms keep each field in a small
  // range; for example, seed 12 gives deviceId 4, contextId 3 and streamId 8.
  const uint32_t s = static_cast<uint32_t>(seed);
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
      CUpti_ActivityKernel10 r;
      memset(&r, 0, sizeof(r));
      r.kind = static_cast<CUpti_ActivityKind>(kind);
      r.cacheConfig.both = 0x21;
      r.sharedMemoryConfig = static_cast<uint8_t>(1 + s % 3);
      r.registersPerThread = static_cast<uint16_t>(16 + s % 64);
      r.start = start;
      r.end = end;
      r.completed = end + 10;
      r.deviceId = s % 8;
      r.contextId = 1 + s % 5;
      r.streamId = 7 + s % 11;
      r.gridX = static_cast<int32_t>(100 + s % 100);
      r.gridY = static_cast<int32_t>(200 + s % 100);
      r.gridZ = static_cast<int32_t>(300 + s % 100);
      r.blockX = static_cast<int32_t>(400 + s % 100);
      r.blockY = static_cast<int32_t>(500 + s % 100);
      r.blockZ = static_cast<int32_t>(600 + s % 100);
      r.staticSharedMemory = static_cast<int32_t>(48 * (s % 10) + 1);
      r.dynamicSharedMemory = 4096;
      r.correlationId = s;
      r.gridId = static_cast<int64_t>(seed * 3 + 1);
      // A null name stays null. Otherwise the record points to what fake_cupti_intern returns for
      // the name's bytes, not to the caller's string.
      r.name = name == nullptr ? nullptr : fake_cupti_intern(name, strlen(name));
      r.queued = start - 20;
      r.submitted = start - 10;
      r.launchType = static_cast<uint8_t>(s % 4);
      // Returns 0 and writes nothing when cap is smaller than the struct.
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_MEMCPY: {
      CUpti_ActivityMemcpy6 r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
      r.copyKind = static_cast<uint8_t>(1 + s % 10);
      r.srcKind = static_cast<uint8_t>(1 + s % 5);
      r.dstKind = static_cast<uint8_t>(2 + s % 5);
      r.flags = static_cast<uint8_t>(s & 1);
      // bytes grows with the seed: seed 0 gives 4096, and seed 2 gives 12288.
      r.bytes = 4096 * (seed + 1);
      r.start = start;
      r.end = end;
      r.deviceId = s % 8;
      r.contextId = 1 + s % 5;
      r.streamId = 7 + s % 11;
      r.correlationId = s;
      // This is always correlationId plus 100000, so a test can tell the two apart.
      r.runtimeCorrelationId = s + 100000;
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_MEMCPY2: {
      CUpti_ActivityMemcpyPtoP4 r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
      r.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
      r.srcKind = static_cast<uint8_t>(1 + s % 5);
      r.dstKind = static_cast<uint8_t>(2 + s % 5);
      r.flags = static_cast<uint8_t>(s & 1);
      r.bytes = 8192 * (seed + 1);
      r.start = start;
      r.end = end;
      r.deviceId = s % 8;
      r.contextId = 1 + s % 5;
      r.streamId = 7 + s % 11;
      r.srcDeviceId = s % 8;
      r.srcContextId = 20 + s % 5;
      // The destination is the next device after the source, wrapping 7 to 0, so the two always
      // differ.
      r.dstDeviceId = (s + 1) % 8;
      r.dstContextId = 30 + s % 5;
      r.correlationId = s;
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_MEMSET: {
      CUpti_ActivityMemset4 r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_MEMSET;
      // 7 times the seed, kept to one byte. For example, seed 40 gives 280 & 0xff = 24.
      r.value = (s * 7) & 0xff;
      r.bytes = 1024 * (seed + 1);
      r.start = start;
      r.end = end;
      r.deviceId = s % 8;
      r.contextId = 1 + s % 5;
      r.streamId = 7 + s % 11;
      r.correlationId = s;
      r.flags = static_cast<uint16_t>(s & 1);
      r.memoryKind = static_cast<uint16_t>(1 + s % 5);
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME: {
      CUpti_ActivityAPI r;
      memset(&r, 0, sizeof(r));
      r.kind = static_cast<CUpti_ActivityKind>(kind);
      r.cbid = 1 + s % 500;
      r.start = start;
      r.end = end;
      r.processId = 1000 + s;
      r.threadId = 2000 + s;
      r.correlationId = s;
      r.returnValue = s % 3;
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: {
      CUpti_ActivitySynchronization2 r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
      // type cycles through 1 to 4 as the seed grows.
      r.type = static_cast<CUpti_ActivitySynchronizationType>(1 + s % 4);
      r.start = start;
      r.end = end;
      r.correlationId = s;
      r.contextId = 1 + s % 5;
      r.streamId = 7 + s % 11;
      r.cudaEventId = 3000 + s;
      // Unlike the 32-bit fields, this is derived from the full 64-bit seed.
      r.cudaEventSyncId = seed + 5000;
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_CONTEXT: {
      CUpti_ActivityContext3 r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_CONTEXT;
      r.contextId = 1 + s % 5;
      r.deviceId = s % 8;
      return fake_cupti::Build(&r, cap, out);
    }
    case CUPTI_ACTIVITY_KIND_NAME: {
      CUpti_ActivityName r;
      memset(&r, 0, sizeof(r));
      r.kind = CUPTI_ACTIVITY_KIND_NAME;
      r.objectKind = CUPTI_ACTIVITY_OBJECT_CONTEXT;
      // Same name handling as the kernel record: null stays null, and otherwise the interned
      // pointer is stored.
      r.name = name == nullptr ? nullptr : fake_cupti_intern(name, strlen(name));
      return fake_cupti::Build(&r, cap, out);
    }
    default: {
      // Any other kind, including 0, gets a 16-byte record holding only its kind word,
      // zero-padded. NextRecord rejects a kind-0 record as INVALID_KIND.
      uint8_t r[16] = {};
      if (cap < sizeof(r)) return 0;
      memcpy(r, &kind, sizeof(kind));
      memcpy(out, r, sizeof(r));
      return sizeof(r);
    }
  }
}

}  // extern "C"
