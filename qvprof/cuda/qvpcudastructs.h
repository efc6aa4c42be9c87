// GPU record kinds and payloads. These layouts are part of the trace-file
// format: each GPU record is one QVPRecord whose payload is one of the
// structures below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvprof/io/qvprecord.h"

namespace qvprofiler {
namespace cudaevent {

enum CUDARecordType : uint32_t {
  KERNEL_NAME = 0,
  KERNEL = 1,
  CONCURRENT_KERNEL = 2,
  SYNCRONIZATION = 3,
  MEMCOPY = 4,
  MEMCOPY_P2P = 5,
  MEMSET = 6,
  DRIVER = 7,
  RUNTIME = 8,
  CUDA_API = 9,
  NUM_CUDA_RECORD_TYPES = 10,
};

// Sub-kinds of KERNEL_NAME records.
constexpr uint32_t kKernelNameKind = 0;
constexpr uint32_t kFunctionNameKind = 1;
// Every memory set carries this sub-kind.
constexpr uint32_t kMemsetKind = 2;

// The 20-bit event type of a GPU record: record kind and sub-kind.
struct QVPCudaEventType {
  uint32_t atype : 12;
  uint32_t akind : 8;
};

union QVPCudaEventHelper {
  QVPCudaEventType e;
  uint32_t v : 20;
};

static_assert(sizeof(QVPCudaEventType) == 4, "GPU event type is one 32-bit word");

// The record header's event word of a GPU record (hardware type GPU,
// device 0); the sub-kind keeps its low 8 bits.
inline QVPRecordEventType gpu_event(uint32_t atype, uint32_t akind) {
  QVPCudaEventHelper h;
  h.v = 0;
  h.e.atype = atype & 0xFFFu;
  h.e.akind = akind & 0xFFu;
  QVPRecordEventType ev;
  ev.event_type = h.v;
  ev.device_id = 0;
  ev.hw_type = GPU;
  return ev;
}

// KERNEL and CONCURRENT_KERNEL.
struct kernel {
  uint64_t end;
  uint64_t completed;
  int32_t gridX;
  int32_t gridY;
  int32_t gridZ;
  int32_t blockX;
  int32_t blockY;
  int32_t blockZ;
  int64_t gridId;
  union {
    struct {
      uint32_t nameId;
      uint16_t registersPerThread;
      uint8_t shmConfig;
      uint8_t launchType;
    } pack;
    uint64_t v;
  };
  uint32_t deviceId;
  uint32_t staticSharedMem;
  uint32_t correlationId;
  uint32_t streamId;
};

// KERNEL_NAME, for kernel names and driver API function names: the id, the
// name's length, then the name, its NUL and padding to a multiple of 8.
struct kernel_name {
  uint32_t id;
  uint32_t len_name;
  char name[];
};

// SYNCRONIZATION.
struct sync {
  uint64_t end;
  uint32_t correlationId;
  uint32_t streamId;
};

// The copy attributes of MEMCOPY and MEMCOPY_P2P.
struct copy_attr {
  uint8_t copy_kind;
  uint8_t src_kind;
  uint8_t dst_kind;
  uint8_t flags;
};

// MEMCOPY. Bytes 20-23 are reserved.
struct memcopy {
  uint64_t end;
  uint64_t bytes;
  union {
    copy_attr attr;
    uint64_t v;
  };
  uint32_t correlationId;
  uint32_t streamId;
  uint32_t runtimeCorrId;
  uint32_t contextId;
};

// MEMCOPY_P2P. Bytes 20-23 are reserved.
struct memcopy_p2p {
  uint64_t end;
  uint64_t bytes;
  union {
    copy_attr attr;
    uint64_t v;
  };
  uint32_t srcDevice;
  uint32_t dstDevice;
  uint32_t correlationId;
  uint32_t streamId;
  uint32_t srcContext;
  uint32_t dstContext;
};

// MEMSET.
struct memset {
  uint64_t end;
  uint64_t size;
  uint32_t value;
  uint32_t correlationId;
  uint32_t streamId;
  uint16_t flags;
  uint16_t memkind;
};

// DRIVER and RUNTIME activity.
struct driver {
  uint64_t end;
  uint32_t pid;
  uint32_t tid;
  uint32_t correlationId;
  uint32_t returnValue;
};

// CUDA_API: a traced driver API call; its call chain precedes it.
struct callback {
  uint64_t end;
  uint32_t domain;
  uint32_t cbid;
  uint32_t correlationId;
  uint32_t funcNameId;
};

static_assert(sizeof(kernel) == 72, "kernel payload is 72 bytes");
static_assert(offsetof(kernel, gridX) == 16, "kernel.gridX offset");
static_assert(offsetof(kernel, blockZ) == 36, "kernel.blockZ offset");
static_assert(offsetof(kernel, gridId) == 40, "kernel.gridId offset");
static_assert(offsetof(kernel, pack) == 48, "kernel.pack offset");
static_assert(offsetof(kernel, pack.registersPerThread) == 52, "registersPerThread offset");
static_assert(offsetof(kernel, pack.shmConfig) == 54, "shmConfig offset");
static_assert(offsetof(kernel, pack.launchType) == 55, "launchType offset");
static_assert(offsetof(kernel, deviceId) == 56, "kernel.deviceId offset");
static_assert(offsetof(kernel, staticSharedMem) == 60, "kernel.staticSharedMem offset");
static_assert(offsetof(kernel, correlationId) == 64, "kernel.correlationId offset");
static_assert(offsetof(kernel, streamId) == 68, "kernel.streamId offset");

static_assert(sizeof(kernel_name) == 8, "kernel_name header is 8 bytes");
static_assert(offsetof(kernel_name, len_name) == 4, "kernel_name.len_name offset");
static_assert(offsetof(kernel_name, name) == 8, "kernel_name.name offset");

static_assert(sizeof(sync) == 16, "sync payload is 16 bytes");
static_assert(offsetof(sync, streamId) == 12, "sync.streamId offset");

static_assert(sizeof(memcopy) == 40, "memcopy payload is 40 bytes");
static_assert(offsetof(memcopy, attr) == 16, "memcopy.attr offset");
static_assert(offsetof(memcopy, correlationId) == 24, "memcopy.correlationId offset");
static_assert(offsetof(memcopy, runtimeCorrId) == 32, "memcopy.runtimeCorrId offset");
static_assert(offsetof(memcopy, contextId) == 36, "memcopy.contextId offset");

static_assert(sizeof(memcopy_p2p) == 48, "memcopy_p2p payload is 48 bytes");
static_assert(offsetof(memcopy_p2p, srcDevice) == 24, "memcopy_p2p.srcDevice offset");
static_assert(offsetof(memcopy_p2p, correlationId) == 32, "memcopy_p2p.correlationId offset");
static_assert(offsetof(memcopy_p2p, dstContext) == 44, "memcopy_p2p.dstContext offset");

static_assert(sizeof(memset) == 32, "memset payload is 32 bytes");
static_assert(offsetof(memset, value) == 16, "memset.value offset");
static_assert(offsetof(memset, flags) == 28, "memset.flags offset");
static_assert(offsetof(memset, memkind) == 30, "memset.memkind offset");

static_assert(sizeof(driver) == 24, "driver payload is 24 bytes");
static_assert(offsetof(driver, correlationId) == 16, "driver.correlationId offset");

static_assert(sizeof(callback) == 24, "callback payload is 24 bytes");
static_assert(offsetof(callback, domain) == 8, "callback.domain offset");
static_assert(offsetof(callback, funcNameId) == 20, "callback.funcNameId offset");

// Name records: payload_size is 16 bits and payloads are multiples of 8, so
// the name field (text, NUL, padding) takes at most 65520 bytes and a name
// keeps at most 65519 characters.
constexpr uint32_t kMaxNameField = 65520;
constexpr uint32_t kMaxNameChars = kMaxNameField - 1;

// Bytes of a name field holding len characters: the text and its NUL,
// rounded up to a multiple of 8.
constexpr uint32_t name_field_size(uint64_t len) {
  return static_cast<uint32_t>((len + 8) & ~uint64_t{7});
}

}  // namespace cudaevent
}  // namespace qvprofiler
