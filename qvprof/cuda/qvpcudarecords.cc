/*
 * Turns completed CUPTI activity buffers and driver API calls into GPU trace records.
 * walk_activity_buffer steps through a buffer with CUPTI's record iterator and checks that each
 * record lies inside the filled bytes. It hands each record to record_activity, which picks a
 * payload by activity kind and fills a record reserved from the record helper. convert_buffer
 * walks a buffer, empties it and returns it to the free queue. Kernel records and API call records
 * first make sure a name record for their name id reaches the trace, through the shared name
 * tables. The helper and pid atomics are read by the walk for every record.
 */
#include "qvprof/cuda/qvpcudarecords.h"

#include <algorithm>
#include <cstring>

#include "qvprof/cuda/qvpcudanames.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

// The record helper the activity walk writes to; it is reloaded for every record, and while it is
// null, records are dropped.
std::atomic<QVPBufferRecordHelper*> helper{nullptr};
// The process id stamped on every record converted from an activity buffer.
std::atomic<int32_t> pid{0};

namespace {

// The activity records CUPTI 13 delivers for the kinds converted here. The
// fields read sit where the earlier record versions had them.
static_assert(offsetof(CUpti_ActivityKernel10, sharedMemoryConfig) == 5, "kernel layout");
// Each assertion fixes the offset of a field read below, so a CUPTI header that moves one of them
// fails the build instead of reading the wrong bytes.
static_assert(offsetof(CUpti_ActivityKernel10, registersPerThread) == 6, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, start) == 16, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, end) == 24, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, completed) == 32, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, deviceId) == 40, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, streamId) == 48, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, gridX) == 52, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, blockZ) == 72, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, staticSharedMemory) == 76, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, correlationId) == 92, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, gridId) == 96, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, name) == 104, "kernel layout");
static_assert(offsetof(CUpti_ActivityKernel10, launchType) == 136, "kernel layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, copyKind) == 4, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, flags) == 7, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, bytes) == 8, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, start) == 16, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, end) == 24, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, deviceId) == 32, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, contextId) == 36, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, streamId) == 40, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, correlationId) == 44, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpy6, runtimeCorrelationId) == 48, "memcpy layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, bytes) == 8, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, start) == 16, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, deviceId) == 32, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, streamId) == 40, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, srcDeviceId) == 44, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, srcContextId) == 48, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, dstDeviceId) == 52, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, dstContextId) == 56, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemcpyPtoP4, correlationId) == 60, "p2p layout");
static_assert(offsetof(CUpti_ActivityMemset4, value) == 4, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, bytes) == 8, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, start) == 16, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, deviceId) == 32, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, streamId) == 40, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, correlationId) == 44, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, flags) == 48, "memset layout");
static_assert(offsetof(CUpti_ActivityMemset4, memoryKind) == 50, "memset layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, type) == 4, "sync layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, start) == 8, "sync layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, end) == 16, "sync layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, correlationId) == 24, "sync layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, streamId) == 32, "sync layout");
static_assert(offsetof(CUpti_ActivitySynchronization2, cudaEventId) == 36, "sync layout");
static_assert(offsetof(CUpti_ActivityAPI, start) == 8, "api layout");
static_assert(offsetof(CUpti_ActivityAPI, end) == 16, "api layout");
static_assert(offsetof(CUpti_ActivityAPI, processId) == 24, "api layout");
static_assert(offsetof(CUpti_ActivityAPI, threadId) == 28, "api layout");
static_assert(offsetof(CUpti_ActivityAPI, correlationId) == 32, "api layout");
static_assert(offsetof(CUpti_ActivityAPI, returnValue) == 36, "api layout");

// Writes a name record (KERNEL_NAME with the given sub-kind). A null name is
// written as "Unknown" with len_name 0. A name too long for one record is
// cut to fit. False when the helper refused the record.
bool write_name_record(QVPBufferRecordHelper* h, int32_t rec_pid, uint32_t tid, uint64_t ts,
                       uint32_t akind, uint32_t id, const char* name) {
  // A null name is written with the text "Unknown" but with len_name 0, so a reader can tell a
  // missing name from a real one.
  const char* text = name != nullptr ? name : "Unknown";
  uint64_t chars = strlen(text);
  uint64_t limit = cudaevent::kMaxNameChars;
  const size_t max_record = h->max_record_size();
  // When max_record_size is 0, only kMaxNameChars bounds the name; otherwise the name must also
  // fit in what one record leaves after the header and payload.
  if (max_record != 0) {
    const size_t overhead = kRecordHeaderSize + sizeof(cudaevent::kernel_name);
    // With fewer than 8 bytes left for the name field, the name is cut to nothing.
    if (max_record < overhead + 8) {
      limit = 0;
    } else {
      // The spare bytes are rounded down to a multiple of 8, less one character: 45 spare bytes
      // give 40, so at most 39 characters are kept.
      limit = std::min<uint64_t>(limit, ((max_record - overhead) & ~size_t{7}) - 1);
    }
  }
  if (chars > limit) chars = limit;
  const uint32_t field = cudaevent::name_field_size(chars);
  auto w = h->new_record(ts, cudaevent::gpu_event(cudaevent::KERNEL_NAME, akind), rec_pid,
                         static_cast<int32_t>(tid), 0,
                         static_cast<uint16_t>(sizeof(cudaevent::kernel_name) + field));
  // A refused reservation returns false, so that the caller can mark the name as unwritten and
  // retry it at its next use.
  if (!w.valid()) return false;
  auto* p = static_cast<cudaevent::kernel_name*>(w.get_payload_store());
  p->id = id;
  p->len_name = name != nullptr ? static_cast<uint32_t>(chars) : 0;
  memcpy(p->name, text, chars);
  // The padding from the end of the name up to the field size is zeroed, so no stale buffer bytes
  // reach the trace.
  memset(p->name + chars, 0, field - chars);
  return true;
}

template <typename Payload>
Payload* payload_of(QVPBufferRecordHelper::RecordWriter& w) {
  return static_cast<Payload*>(w.get_payload_store());
}

// The name record goes before the kernel record that refers to its id. It carries the device id in
// the thread slot and the kernel's start as its timestamp. The kernel record is written with that
// id even when the name record was refused; in that case the name is unmarked so that the next
// kernel with this name writes it again.
void record_kernel(QVPBufferRecordHelper* h, int32_t rec_pid, const CUpti_ActivityKernel10* k,
                   uint32_t atype) {
  // All kernels without a name share the single "Unknown" entry, and so one id.
  const char* key = k->name != nullptr ? k->name : "Unknown";
  const NameLookup n = lookup_name(kernel_names(), kernel_name_lock, key);
  if (n.write && !write_name_record(h, rec_pid, k->deviceId, k->start,
                                    cudaevent::kKernelNameKind, n.id, k->name)) {
    unmark_name(kernel_names(), kernel_name_lock, key);
  }
  // The device id fills the record's thread slot, and the kernel's start is the record's
  // timestamp.
  auto w = h->new_record(k->start, cudaevent::gpu_event(atype, 0), rec_pid,
                         static_cast<int32_t>(k->deviceId), 0, sizeof(cudaevent::kernel));
  if (!w.valid()) return;
  auto* p = payload_of<cudaevent::kernel>(w);
  p->end = k->end;
  p->completed = k->completed;
  p->gridX = k->gridX;
  p->gridY = k->gridY;
  p->gridZ = k->gridZ;
  p->blockX = k->blockX;
  p->blockY = k->blockY;
  p->blockZ = k->blockZ;
  p->gridId = k->gridId;
  p->v = 0;
  p->pack.nameId = n.id;
  p->pack.registersPerThread = k->registersPerThread;
  p->pack.shmConfig = k->sharedMemoryConfig;
  p->pack.launchType = k->launchType;
  p->deviceId = k->deviceId;
  // staticSharedMemory is cut to the 32 bits the payload holds.
  p->staticSharedMem = static_cast<uint32_t>(k->staticSharedMemory);
  p->correlationId = k->correlationId;
  p->streamId = k->streamId;
}

void fill_attr(cudaevent::copy_attr* a, uint8_t copy_kind, uint8_t src, uint8_t dst,
               uint8_t flags) {
  a->copy_kind = copy_kind;
  a->src_kind = src;
  a->dst_kind = dst;
  a->flags = flags;
}

// Bytes a record of this kind takes at least (0: a kind not converted).
size_t converted_record_size(CUpti_ActivityKind kind) {
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: return sizeof(CUpti_ActivityMemcpy6);
    case CUPTI_ACTIVITY_KIND_MEMSET: return sizeof(CUpti_ActivityMemset4);
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: return sizeof(CUpti_ActivityKernel10);
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME: return sizeof(CUpti_ActivityAPI);
    case CUPTI_ACTIVITY_KIND_MEMCPY2: return sizeof(CUpti_ActivityMemcpyPtoP4);
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: return sizeof(CUpti_ActivitySynchronization2);
    default: return 0;
  }
}


}  // namespace

// A null rec asks CUPTI for the first record. One failed status is tolerated and retried: it is
// logged only when a success or the end of the buffer follows. A second failure in a row stops the
// walk and counts it in g_walk_ended. For example, fail then success logs once and goes on; fail
// then fail logs the second status and stops.
void walk_activity_buffer(const CuptiApi* api, QVPCuptiActivityBuffer* b) {
  if (b->valid_size == 0 || api == nullptr) return;
  uint8_t* const begin = b->buffer;
  uint8_t* const end = begin + b->valid_size;
  CUpti_Activity* rec = nullptr;
  const uint8_t* last = nullptr;
  bool pending = false;
  CUptiResult pending_status = CUPTI_SUCCESS;
  while (true) {
    const CUptiResult st = api->ActivityGetNextRecord(begin, b->valid_size, &rec);
    if (st == CUPTI_SUCCESS) {
      if (pending) {
        LOG(ERROR) << "Cupti call status failed with " << cupti_result_text(api, pending_status);
        pending = false;
      }
      const uint8_t* r = reinterpret_cast<const uint8_t*>(rec);
      // r must move strictly forward from the last record, so a repeated pointer cannot loop
      // forever, and the common header must lie inside the filled bytes.
      if (r == nullptr || r < begin || r <= last || r + sizeof(CUpti_Activity) > end) {
        LOG(ERROR) << "CUPTI returned an activity record outside its buffer; the rest of the "
                      "activity buffer is skipped";
        g_walk_ended.fetch_add(1);
        return;
      }
      last = r;
      const size_t need = converted_record_size(rec->kind);
      // For example, with 100 filled bytes, a kernel record starting at byte 80 is cut off if its
      // struct is longer than 20 bytes, so the walk ends there instead of reading past the data.
      if (need != 0 && r + need > end) {
        LOG(ERROR) << "A truncated CUPTI activity record of kind " << rec->kind
                   << " ends the activity buffer";
        g_walk_ended.fetch_add(1);
        return;
      }
      // A null helper (unpublished, or cleared in a forked child) drops this record, but the walk
      // still goes on.
      QVPBufferRecordHelper* h = helper.load();
      if (h != nullptr) record_activity(h, pid.load(), rec);
      continue;
    }
    // CUPTI_ERROR_MAX_LIMIT_REACHED is the normal end of the buffer's records; only a failure
    // still pending before it is logged.
    if (st == CUPTI_ERROR_MAX_LIMIT_REACHED) {
      if (pending) {
        LOG(ERROR) << "Cupti call status failed with " << cupti_result_text(api, pending_status);
      }
      return;
    }
    if (!pending) {
      pending = true;
      pending_status = st;
      continue;
    }
    LOG(ERROR) << "Cupti call status failed with " << cupti_result_text(api, st)
               << "; the rest of the activity buffer is skipped";
    g_walk_ended.fetch_add(1);
    return;
  }
}

// The buffer goes back to the free queue even when the walk stopped early. valid_size is reset
// first so that its next fill starts empty.
void convert_buffer(const CuptiApi* api, ActivityQueue* free_queue, QVPCuptiActivityBuffer* b) {
  walk_activity_buffer(api, b);
  b->valid_size = 0;
  free_queue->push(b);
}

// Each converted kind reserves a record sized for its payload, with the activity's start as the
// timestamp. A refused reservation silently drops that activity. The thread slot holds the device
// id for copies, memsets and kernels, the thread id for API activity, and the CUDA event id for
// synchronisation. Kinds not listed are ignored.
void record_activity(QVPBufferRecordHelper* h, int32_t rec_pid, const CUpti_Activity* record) {
  using namespace cudaevent;
  switch (record->kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: {
      auto* m = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record);
      // The copy kind becomes the event's sub-kind, so copy directions can be told apart without
      // reading the payload.
      auto w = h->new_record(m->start, gpu_event(MEMCOPY, m->copyKind), rec_pid,
                             static_cast<int32_t>(m->deviceId), 0, sizeof(memcopy));
      if (!w.valid()) return;
      auto* p = payload_of<memcopy>(w);
      p->end = m->end;
      p->bytes = m->bytes;
      p->v = 0;
      fill_attr(&p->attr, m->copyKind, m->srcKind, m->dstKind, m->flags);
      p->correlationId = m->correlationId;
      p->streamId = m->streamId;
      p->runtimeCorrId = m->runtimeCorrelationId;
      p->contextId = m->contextId;
      return;
    }
    case CUPTI_ACTIVITY_KIND_MEMSET: {
      auto* m = reinterpret_cast<const CUpti_ActivityMemset4*>(record);
      auto w = h->new_record(m->start, gpu_event(MEMSET, kMemsetKind), rec_pid,
                             static_cast<int32_t>(m->deviceId), 0, sizeof(cudaevent::memset));
      if (!w.valid()) return;
      auto* p = payload_of<cudaevent::memset>(w);
      p->end = m->end;
      p->size = m->bytes;
      p->value = m->value;
      p->correlationId = m->correlationId;
      p->streamId = m->streamId;
      p->flags = m->flags;
      p->memkind = m->memoryKind;
      return;
    }
    case CUPTI_ACTIVITY_KIND_KERNEL:
      record_kernel(h, rec_pid, reinterpret_cast<const CUpti_ActivityKernel10*>(record), KERNEL);
      return;
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      record_kernel(h, rec_pid, reinterpret_cast<const CUpti_ActivityKernel10*>(record),
                    CONCURRENT_KERNEL);
      return;
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME: {
      auto* a = reinterpret_cast<const CUpti_ActivityAPI*>(record);
      // Driver and runtime activity share one record layout and differ only in event type.
      const uint32_t atype = record->kind == CUPTI_ACTIVITY_KIND_DRIVER ? DRIVER : RUNTIME;
      auto w = h->new_record(a->start, gpu_event(atype, 0), rec_pid,
                             static_cast<int32_t>(a->threadId), 0, sizeof(driver));
      if (!w.valid()) return;
      auto* p = payload_of<driver>(w);
      p->end = a->end;
      p->pid = a->processId;
      p->tid = a->threadId;
      p->correlationId = a->correlationId;
      p->returnValue = a->returnValue;
      return;
    }
    case CUPTI_ACTIVITY_KIND_MEMCPY2: {
      auto* m = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record);
      auto w = h->new_record(m->start, gpu_event(MEMCOPY_P2P, m->copyKind), rec_pid,
                             static_cast<int32_t>(m->deviceId), 0, sizeof(memcopy_p2p));
      if (!w.valid()) return;
      auto* p = payload_of<memcopy_p2p>(w);
      p->end = m->end;
      p->bytes = m->bytes;
      p->v = 0;
      fill_attr(&p->attr, m->copyKind, m->srcKind, m->dstKind, m->flags);
      p->srcDevice = m->srcDeviceId;
      p->dstDevice = m->dstDeviceId;
      p->correlationId = m->correlationId;
      p->streamId = m->streamId;
      p->srcContext = m->srcContextId;
      p->dstContext = m->dstContextId;
      return;
    }
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: {
      auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
      // The synchronisation type becomes the event's sub-kind.
      auto w = h->new_record(s->start, gpu_event(SYNCRONIZATION, static_cast<uint32_t>(s->type)),
                             rec_pid, static_cast<int32_t>(s->cudaEventId), 0, sizeof(sync));
      if (!w.valid()) return;
      auto* p = payload_of<sync>(w);
      p->end = s->end;
      p->correlationId = s->correlationId;
      p->streamId = s->streamId;
      return;
    }
    default:
      return;
  }
}

// The function name record is written before the call record, and unmarked if refused, as for
// kernels. The call record's timestamp is the entry time, and end_ts goes into the payload. The
// frames follow as the record's call chain.
void write_api_call(QVPBufferRecordHelper* h, int32_t rec_pid, int32_t tid, uint32_t domain,
                    uint32_t cbid, const char* symbol_name, uint32_t correlation_id,
                    uint64_t entry_ts, uint64_t end_ts, const uint64_t* frames, int n) {
  using namespace cudaevent;
  const char* key = symbol_name != nullptr ? symbol_name : "Unknown";
  const NameLookup name = lookup_name(function_names(), function_name_lock, key);
  if (name.write && !write_name_record(h, rec_pid, static_cast<uint32_t>(tid), entry_ts,
                                       kFunctionNameKind, name.id, symbol_name)) {
    unmark_name(function_names(), function_name_lock, key);
  }
  // The frame count is clamped to between 0 and kMaxFrames, so a negative or oversized n cannot
  // overrun the call chain array reserved by entries.
  if (n < 0) n = 0;
  if (n > kMaxFrames) n = kMaxFrames;
  const uint32_t entries = callchain_entries(static_cast<uint64_t>(n));
  auto w = h->new_record(entry_ts, gpu_event(CUDA_API, 0), rec_pid, tid,
                         static_cast<uint16_t>(entries), sizeof(callback));
  if (!w.valid()) return;
  pack_callchain(frames, static_cast<uint64_t>(n), w.get_callchain_array());
  auto* p = payload_of<callback>(w);
  p->end = end_ts;
  p->domain = domain;
  p->cbid = cbid;
  p->correlationId = correlation_id;
  p->funcNameId = name.id;
}

}  // namespace qvprofiler
