#include "qvprof/cuda/qvpcudacollector.h"

#include <libunwind.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "qvprof/cuda/qvpcudastructs.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/qvpfork.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/threads.h"
#include "qvprof/utils/ownthreads.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

std::atomic<ActivityQueue*> to_send{nullptr};
std::atomic<ActivityQueue*> to_parse{nullptr};
std::atomic<QVPBufferRecordHelper*> helper{nullptr};
std::atomic<int32_t> pid{0};
std::atomic<bool> rotator_switch{false};
std::mutex function_name_lock;
std::mutex kernel_name_lock;

namespace {

// While the pool is empty and the rotator runs, a buffer request waits for
// the rotator to return a buffer as long as a record producer waits for a
// free record buffer: the rotator itself may be held up by the writer's
// back-pressure. It waits in steps of kRequestWaitStep and gives up soon
// after the rotator stops. CUPTI drops the records it cannot place.
constexpr auto kRequestWait = std::chrono::nanoseconds(kNoWriterWaitNanos);
constexpr auto kRequestWaitStep = std::chrono::milliseconds(100);
// The bound in force: kRequestWait, or what a test set.
std::atomic<int64_t> g_request_wait_ns{kRequestWait.count()};
// How long the destructor waits for callbacks still running.
constexpr auto kCallbackWait = std::chrono::milliseconds(2000);
// The driver API calls never recorded: cuCtxGetDevice, cuFuncGetAttribute,
// cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags.
constexpr CUpti_CallbackId kSkippedCallbacks[] = {16, 85, 451};
constexpr int kMaxFrames = 32;

const char kSubscribeText[] =
    "cuptiSubscribe(&m_subscriber, (CUpti_CallbackFunc)trace_callback, this)";

// The activity kinds of the capture flags, in the order they are enabled
// and disabled, with their call texts.
struct KindFlag {
  uint64_t flag;
  CUpti_ActivityKind kind;
  const char* enable_text;
  const char* disable_text;
};
#define QVP_KIND(flag, kind)                                                    \
  {                                                                             \
    flag, kind, "cuptiActivityEnable(" #kind ")", "cuptiActivityDisable(" #kind ")" \
  }
const KindFlag kKindFlags[] = {
    QVP_KIND(A_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL),
    QVP_KIND(A_CONTEXT, CUPTI_ACTIVITY_KIND_CONTEXT),
    QVP_KIND(A_DRIVER, CUPTI_ACTIVITY_KIND_DRIVER),
    QVP_KIND(A_RUNTIME, CUPTI_ACTIVITY_KIND_RUNTIME),
    QVP_KIND(A_MEMCOPY, CUPTI_ACTIVITY_KIND_MEMCPY),
    QVP_KIND(A_MEMSET, CUPTI_ACTIVITY_KIND_MEMSET),
    QVP_KIND(A_NAME, CUPTI_ACTIVITY_KIND_NAME),
    QVP_KIND(A_SYNC, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION),
};
#undef QVP_KIND

// The activity records CUPTI 13 delivers for the kinds converted here. The
// fields read sit where the earlier record versions had them.
static_assert(offsetof(CUpti_ActivityKernel10, sharedMemoryConfig) == 5, "kernel layout");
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

// Makes one CUPTI call through `api`; when it fails, logs "Cupti call " +
// text + " failed with " + CUPTI's text for the result. True on success.
bool log_if_cupti_failed(const CuptiApi* api, CUptiResult result, const char* text) {
  if (result == CUPTI_SUCCESS) return true;
  LOG(ERROR) << "Cupti call " << text << " failed with " << cupti_result_text(api, result);
  return false;
}
#define LOG_IF_CUPTI_FAILED(api, call, text) log_if_cupti_failed((api), (call), (text))

// ---- Process-wide state ----

}  // namespace

// The pool's geometry, for recognising the pool's own buffers.
struct ActivityPool {
  const char* base = nullptr;
  size_t stride = 0;
  size_t count = 0;

  QVPCuptiActivityBuffer* owner_of(const uint8_t* data) const {
    if (base == nullptr || data == nullptr) return nullptr;
    const char* header = reinterpret_cast<const char*>(data) - sizeof(QVPCuptiActivityBuffer);
    if (header < base) return nullptr;
    const size_t off = static_cast<size_t>(header - base);
    if (off % stride != 0 || off / stride >= count) return nullptr;
    return reinterpret_cast<QVPCuptiActivityBuffer*>(const_cast<char*>(header));
  }
};

namespace {

std::atomic<const ActivityPool*> g_pool{nullptr};

// What a destructor could not free because a callback still used it. Never
// freed.
std::vector<std::shared_ptr<void>>* kept_alive() {
  static auto* v = new std::vector<std::shared_ptr<void>>();
  return v;
}
std::atomic<const CuptiApi*> g_api{nullptr};
std::atomic<QVPCudaCollector*> g_live_collector{nullptr};
std::atomic<BacktraceFn> g_backtrace{nullptr};
std::atomic<int> g_fail_thread_starts{0};

std::atomic<uint64_t> g_refused{0};
// Every refused request of the process; never reset.
std::atomic<uint64_t> g_refused_total{0};
std::atomic<uint64_t> g_foreign{0};
std::atomic<uint64_t> g_bad_size{0};
std::atomic<uint64_t> g_walk_ended{0};

// A name's id and whether its name record has been written. A name record
// the helper refused is written again at the name's next use.
struct NameEntry {
  uint32_t id;
  bool written;
};
using NameTable = std::unordered_map<std::string, NameEntry>;

// The tables are never destroyed: callbacks of other threads may still run
// while the process exits.
NameTable& function_names() {
  static NameTable* t = new NameTable();
  return *t;
}
NameTable& kernel_names() {
  static NameTable* t = new NameTable();
  return *t;
}

struct NameLookup {
  uint32_t id;
  bool write;  // this caller writes the name record
};

NameLookup lookup_name(NameTable& table, std::mutex& lock, const char* key) {
  std::lock_guard<std::mutex> g(lock);
  auto it = table.try_emplace(key, NameEntry{static_cast<uint32_t>(table.size()), false}).first;
  const bool write = !it->second.written;
  it->second.written = true;
  return {it->second.id, write};
}

void unmark_name(NameTable& table, std::mutex& lock, const char* key) {
  std::lock_guard<std::mutex> g(lock);
  auto it = table.find(key);
  if (it != table.end()) it->second.written = false;
}

// Writes a name record (KERNEL_NAME with the given sub-kind). A null name is
// written as "Unknown" with len_name 0. A name too long for one record is
// cut to fit. False when the helper refused the record.
bool write_name_record(QVPBufferRecordHelper* h, int32_t rec_pid, uint32_t tid, uint64_t ts,
                       uint32_t akind, uint32_t id, const char* name) {
  const char* text = name != nullptr ? name : "Unknown";
  uint64_t chars = strlen(text);
  uint64_t limit = cudaevent::kMaxNameChars;
  const size_t max_record = h->max_record_size();
  if (max_record != 0) {
    const size_t overhead = kRecordHeaderSize + sizeof(cudaevent::kernel_name);
    if (max_record < overhead + 8) {
      limit = 0;
    } else {
      limit = std::min<uint64_t>(limit, ((max_record - overhead) & ~size_t{7}) - 1);
    }
  }
  if (chars > limit) chars = limit;
  const uint32_t field = cudaevent::name_field_size(chars);
  auto w = h->new_record(ts, cudaevent::gpu_event(cudaevent::KERNEL_NAME, akind), rec_pid,
                         static_cast<int32_t>(tid), 0,
                         static_cast<uint16_t>(sizeof(cudaevent::kernel_name) + field));
  if (!w.valid()) return false;
  auto* p = static_cast<cudaevent::kernel_name*>(w.get_payload_store());
  p->id = id;
  p->len_name = name != nullptr ? static_cast<uint32_t>(chars) : 0;
  memcpy(p->name, text, chars);
  memset(p->name + chars, 0, field - chars);
  return true;
}

template <typename Payload>
Payload* payload_of(QVPBufferRecordHelper::RecordWriter& w) {
  return static_cast<Payload*>(w.get_payload_store());
}

void record_kernel(QVPBufferRecordHelper* h, int32_t rec_pid, const CUpti_ActivityKernel10* k,
                   uint32_t atype) {
  const char* key = k->name != nullptr ? k->name : "Unknown";
  const NameLookup n = lookup_name(kernel_names(), kernel_name_lock, key);
  if (n.write && !write_name_record(h, rec_pid, k->deviceId, k->start,
                                    cudaevent::kKernelNameKind, n.id, k->name)) {
    unmark_name(kernel_names(), kernel_name_lock, key);
  }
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
      if (r == nullptr || r < begin || r <= last || r + sizeof(CUpti_Activity) > end) {
        LOG(ERROR) << "CUPTI returned an activity record outside its buffer; the rest of the "
                      "activity buffer is skipped";
        g_walk_ended.fetch_add(1);
        return;
      }
      last = r;
      const size_t need = converted_record_size(rec->kind);
      if (need != 0 && r + need > end) {
        LOG(ERROR) << "A truncated CUPTI activity record of kind " << rec->kind
                   << " ends the activity buffer";
        g_walk_ended.fetch_add(1);
        return;
      }
      QVPBufferRecordHelper* h = helper.load();
      if (h != nullptr) record_activity(h, pid.load(), rec);
      continue;
    }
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

namespace {

// Converts a completed buffer and returns it to the pool, emptied.
void convert_buffer(const CuptiApi* api, ActivityQueue* free_queue, QVPCuptiActivityBuffer* b) {
  walk_activity_buffer(api, b);
  b->valid_size = 0;
  free_queue->push(b);
}

int default_backtrace(void** buffer, int size) { return unw_backtrace(buffer, size); }

std::unique_ptr<std::thread> start_thread(std::function<void()> body) {
  int n = g_fail_thread_starts.load();
  while (n > 0 && !g_fail_thread_starts.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
  // The profiler's threads carry the "qvp" prefix, so the core can tell
  // them from the application's.
  return std::make_unique<std::thread>(start_profiler_thread([body = std::move(body)] {
    OwnThreadMark own_thread;
    pthread_setname_np(pthread_self(), "qvp-cuda");
    body();
  }));
}

Status thread_failure(const char* what, const std::exception& e) {
  return Status(error::INSUFFICIENT_RESOURCES,
                std::string("Could not start the GPU ") + what + " thread: " + e.what());
}

// ---- Fork handling ----

// The locks of the name tables: in a forked child they may have been held
// by a thread of the parent. The tables themselves are never used there
// (GPU activity is not recorded in forked children) and never freed.
void renew_name_locks_in_child() {
  renew_in_child(function_name_lock);
  renew_in_child(kernel_name_lock);
}

}  // namespace

// A collector that existed when the process forked is dead in the child:
// CUDA cannot be used in a child forked after its initialisation. Nothing is
// held across the fork; the child makes anew what the parent's threads may
// have been using.
void gpu_atfork_child() {
  renew_name_locks_in_child();
  if (QVPCudaCollector* c = g_live_collector.load()) c->forget_in_child();
}

namespace {

// Registered when the library is loaded; like the core's handlers they
// stay registered until the process ends (see qvpfork.h). The core's child
// handler also has the collector forget its parent's state; forgetting is
// done once whichever runs first.
const bool g_fork_handlers_registered =
    register_process_fork_handlers(nullptr, nullptr, gpu_atfork_child) == 0;

}  // namespace

// ---- Record writers ----

void record_activity(QVPBufferRecordHelper* h, int32_t rec_pid, const CUpti_Activity* record) {
  using namespace cudaevent;
  switch (record->kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: {
      auto* m = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record);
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

void set_backtrace_for_testing(BacktraceFn fn) { g_backtrace.store(fn); }

// ---- CUPTI callbacks ----
// Each marks itself with the core's exit guard, then reads the process-wide
// pointers: once they are cleared, a late callback does nothing.

namespace {

void OnDriverApiExit(const CuptiApi* api, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                     const CUpti_CallbackData* data) {
  uint64_t end_tsc = 0;
  api->GetTimestamp(&end_tsc);
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    for (CUpti_CallbackId skip : kSkippedCallbacks) {
      if (cbid == skip) return;
    }
  }
  QVPBufferRecordHelper* h = helper.load();
  if (h == nullptr) return;
  static_assert(sizeof(void*) == sizeof(uint64_t), "addresses are 64 bits");
  uint64_t btbuff[kMaxFrames];
  BacktraceFn bt = g_backtrace.load();
  int nstack = (bt != nullptr ? bt : default_backtrace)(reinterpret_cast<void**>(btbuff),
                                                        kMaxFrames);
  const uint64_t entry = data->correlationData != nullptr ? *data->correlationData : end_tsc;
  const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  write_api_call(h, pid.load(), tid, static_cast<uint32_t>(domain), cbid, data->symbolName,
                 data->correlationId, entry, end_tsc, btbuff, nstack);
}

}  // namespace

void CUPTIAPI trace_callback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                             const void* cbdata) {
  (void)userdata;
  QVPCallScope scope;
  const CuptiApi* api = g_api.load();
  if (api == nullptr || cbdata == nullptr) return;
  const auto* data = static_cast<const CUpti_CallbackData*>(cbdata);
  try {
    if (data->callbackSite == CUPTI_API_ENTER) {
      uint64_t ts = 0;
      api->GetTimestamp(&ts);
      if (data->correlationData != nullptr) *data->correlationData = ts;
      return;
    }
    OnDriverApiExit(api, domain, cbid, data);
  } catch (...) {
    // Nothing may escape into CUPTI; the record is lost.
  }
}

void CUPTIAPI bufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  QVPCallScope scope;
  *buffer = nullptr;
  *size = 0;
  *maxNumRecords = 0;
  ActivityQueue* q = to_send.load();
  if (q == nullptr) return;
  QVPCuptiActivityBuffer* b = nullptr;
  q->pop(&b);
  // Only a running rotator returns buffers; without one, waiting is futile.
  if (b == nullptr && rotator_switch.load()) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_request_wait_ns.load());
    while (b == nullptr && rotator_switch.load()) {
      const auto left = give_up - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) break;
      q->pop_wait(&b, std::min<std::chrono::steady_clock::duration>(left, kRequestWaitStep));
    }
  }
  if (b == nullptr) {
    g_refused.fetch_add(1);
    g_refused_total.fetch_add(1);
    return;
  }
  *buffer = b->buffer;
  *size = b->size;
}

void CUPTIAPI bufferCompleted(CUcontext context, uint32_t streamId, uint8_t* buffer,
                              size_t size, size_t validSize) {
  (void)context;
  (void)streamId;
  (void)size;
  QVPCallScope scope;
  const ActivityPool* pool = g_pool.load();
  ActivityQueue* parse = to_parse.load();
  ActivityQueue* send = to_send.load();
  QVPCuptiActivityBuffer* b = pool != nullptr ? pool->owner_of(buffer) : nullptr;
  if (b == nullptr || parse == nullptr || send == nullptr) {
    if (buffer != nullptr) g_foreign.fetch_add(1);
    return;
  }
  if (validSize > b->size) {
    // Not walked, but kept in circulation.
    g_bad_size.fetch_add(1);
    b->valid_size = 0;
    send->push(b);
    return;
  }
  b->valid_size = validSize;
  parse->push(b);
}

// ---- The collector ----

QVPCudaCollector::QVPCudaCollector(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                                   QVPQueue<QVPBuffer>* to_write, const Options& options)
    : QVPDataCollectorBase(name, to_fill, to_write) {
  m_helper = std::make_shared<QVPBufferRecordHelper>(to_fill, to_write, options.env);
  init(options);
}

QVPCudaCollector::QVPCudaCollector(const std::string& name,
                                   std::shared_ptr<QVPBufferRecordHelper> shared_helper,
                                   const Options& options)
    : QVPDataCollectorBase(name, std::move(shared_helper)) {
  init(options);
}

void QVPCudaCollector::init(const Options& options) {
  m_env = options.env;
  qvprofiler::helper.store(m_helper.get());
  QVPCuptiActivityBuffer header{options.activity_buffer_size, 0};
  m_to_send = std::make_unique<ActivityQueue>(kActivityBufferCount, options.activity_buffer_size,
                                              header);
  m_to_parse = std::make_unique<ActivityQueue>();
  // The stride the queue lays its buffers out with.
  m_stride = (sizeof(QVPCuptiActivityBuffer) + options.activity_buffer_size + 7) & ~size_t{7};
  m_pool = std::make_unique<ActivityPool>();
  if (m_to_send->storage() != nullptr) {
    m_pool->base = static_cast<const char*>(m_to_send->storage());
    m_pool->stride = m_stride;
    m_pool->count = kActivityBufferCount;
  }
  g_pool.store(m_pool.get());
  to_send.store(m_to_send.get());
  to_parse.store(m_to_parse.get());
  m_max_capture_duration =
      get_env_value_as<uint64_t>("QVP_CAPTURE_LIMIT_SECONDS", kDefaultCaptureLimitSeconds);
  // Deadlines are signed 64-bit nanoseconds since the epoch; a limit beyond
  // what they can hold means no limit.
  if (m_max_capture_duration > static_cast<uint64_t>(INT64_MAX) / 1000000000ull) {
    m_unlimited = true;
    LOG(INFO) << "QVP_CAPTURE_LIMIT_SECONDS=" << m_max_capture_duration
              << " is beyond any representable deadline: GPU capture has no time limit";
  }
  g_live_collector.store(this);
}

QVPCudaCollector::~QVPCudaCollector() {
  std::unique_ptr<std::thread> limiter;
  // In a forked child the collector was forgotten at the fork.
  if (!forked_child()) {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      if (m_subscribed || m_buffer_rotator != nullptr || m_to_parse->size() != 0) stop_locked();
    } catch (const std::exception& e) {
      // A record buffer handle could not be allocated; CUPTI is off by now.
      LOG(ERROR) << m_name << ": stopping at exit failed: " << e.what();
    }
    limiter = take_time_limiter_locked();
  }
  // From here on callbacks find nothing to work with.
  QVPCudaCollector* self = this;
  g_live_collector.compare_exchange_strong(self, nullptr);
  ActivityQueue* q = m_to_send.get();
  to_send.compare_exchange_strong(q, nullptr);
  q = m_to_parse.get();
  to_parse.compare_exchange_strong(q, nullptr);
  QVPBufferRecordHelper* h = m_helper.get();
  qvprofiler::helper.compare_exchange_strong(h, nullptr);
  const ActivityPool* p = m_pool.get();
  g_pool.compare_exchange_strong(p, nullptr);
  if (limiter != nullptr) limiter->join();
  m_to_send->wake_waiters();
  if (!forked_child() && !wait_for_calls(kCallbackWait)) {
    // A callback still runs: what it may use stays valid for good.
    LOG(WARNING) << m_name << ": a CUPTI callback is still running; its buffers are kept";
    kept_alive()->push_back(std::shared_ptr<ActivityQueue>(std::move(m_to_send)));
    kept_alive()->push_back(std::shared_ptr<ActivityQueue>(std::move(m_to_parse)));
    kept_alive()->push_back(std::shared_ptr<ActivityPool>(std::move(m_pool)));
    kept_alive()->push_back(m_helper);
  }
}

Status QVPCudaCollector::configure(const ConfigMap& configuration) {
  (void)configuration;
  return Status::OK();
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> QVPCudaCollector::record_helpers() const {
  if (!m_helper) return {};
  return {m_helper};
}

uint32_t QVPCudaCollector::own_helper_count() const { return m_fill != nullptr ? 1 : 0; }

bool QVPCudaCollector::cupti_on() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_subscribed;
}

bool QVPCudaCollector::has_time_limiter() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_time_limiter != nullptr;
}

void QVPCudaCollector::wake_time_limiter() {
  std::lock_guard<std::mutex> lock(m_time_limiter_mutex);
  m_cv.notify_all();
}

ActivityBufferCounters QVPCudaCollector::buffer_counters() {
  ActivityBufferCounters c;
  c.refused = g_refused.load();
  c.foreign = g_foreign.load();
  c.bad_size = g_bad_size.load();
  c.walk_ended = g_walk_ended.load();
  return c;
}

void QVPCudaCollector::fail_thread_start_for_testing(int n) { g_fail_thread_starts.store(n); }

void QVPCudaCollector::set_request_wait_for_testing(std::chrono::nanoseconds wait) {
  g_request_wait_ns.store(wait.count() > 0 ? wait.count() : kRequestWait.count());
}

void QVPCudaCollector::log_child_once() {
  if (m_child_logged) return;
  m_child_logged = true;
  LOG(INFO) << m_name << ": GPU activity is not recorded in forked children";
}

void QVPCudaCollector::forget_in_child() {
  // The child is single-threaded here; the parent's threads and CUPTI
  // session do not exist for it. Nothing is joined, disabled or freed.
  m_in_child.store(true);
  renew_name_locks_in_child();
  renew_in_child(m_lock);
  renew_in_child(m_time_limiter_mutex);
  renew_in_child(m_cv);
  if (m_to_send) m_to_send->rebuild_in_child([](QVPCuptiActivityBuffer* b) { b->valid_size = 0; });
  if (m_to_parse) m_to_parse->rebuild_in_child([](QVPCuptiActivityBuffer*) {});
  if (m_buffer_rotator != nullptr) keep_reachable(m_buffer_rotator.release());
  if (m_time_limiter != nullptr) keep_reachable(m_time_limiter.release());
  m_subscribed = false;
  m_domain_enabled = false;
  m_enabled_kinds = 0;
  m_subscriber = nullptr;
  rotator_switch.store(false);
  // The parent's refused requests are not the child's.
  m_refused_at_start.store(g_refused_total.load());
  g_api.store(nullptr);
  qvprofiler::helper.store(nullptr);
}

void QVPCudaCollector::after_fork_in_child() { forget_in_child(); }

std::string QVPCudaCollector::losses_since_start() const {
  const uint64_t total = g_refused_total.load();
  const uint64_t mark = m_refused_at_start.load();
  if (total <= mark) return std::string();
  return std::to_string(total - mark) +
         " GPU activity buffer requests were refused since profiling started because no free "
         "activity buffer could be had; CUPTI dropped their records";
}

void QVPCudaCollector::enable_cupti_locked() {
  std::string why;
  bool missing_library = false;
  const CuptiApi* api = cupti_api(&why, &missing_library);
  if (api == nullptr) {
    if (missing_library) {
      LOG(ERROR) << kGpuNotRecorded << kNoCuptiLibrary;
      VLOG(1) << "Loading libcupti failed: " << quoted_text(why);
    } else {
      LOG(ERROR) << kGpuNotRecorded << quoted_text(why);
    }
    return;
  }
  m_api = api;
  std::string warning;
  m_current_config =
      get_env_value_as<uint64_t>("QVP_CUDA_CONFIG", DEFAULT_CUPTI_CONFIG, &warning);
  if (!warning.empty() && warning != m_config_warning) LOG(WARNING) << warning;
  m_config_warning = warning;
  // Subscribing comes first: when another tool owns CUPTI, nothing of ours
  // may be left in its session.
  CUpti_SubscriberHandle handle = nullptr;
  const CUptiResult r = api->Subscribe(&handle, (CUpti_CallbackFunc)trace_callback, this);
  if (r != CUPTI_SUCCESS) {
    LOG(ERROR) << kGpuNotRecorded << "Cupti call " << kSubscribeText << " failed with "
               << cupti_result_text(api, r);
    return;
  }
  g_api.store(api);
  m_subscriber = handle;
  m_subscribed = true;
  if ((m_current_config & CB_DRIVER) != 0) {
    m_domain_enabled =
        LOG_IF_CUPTI_FAILED(api, api->EnableDomain(1, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API),
              "cuptiEnableDomain(1, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API)");
  }
  LOG_IF_CUPTI_FAILED(api, api->ActivityRegisterCallbacks(bufferRequested, bufferCompleted),
        "cuptiActivityRegisterCallbacks(bufferRequested, bufferCompleted)");
  for (const KindFlag& k : kKindFlags) {
    if ((m_current_config & k.flag) == 0) continue;
    if (LOG_IF_CUPTI_FAILED(api, api->ActivityEnable(k.kind), k.enable_text)) m_enabled_kinds |= k.flag;
  }
}

void QVPCudaCollector::disable_cupti_locked() {
  if (!m_subscribed) return;
  const CuptiApi* api = m_api;
  if (m_domain_enabled && m_subscriber != nullptr) {
    LOG_IF_CUPTI_FAILED(api, api->EnableDomain(0, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API),
          "cuptiEnableDomain(0, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API)");
  }
  m_domain_enabled = false;
  if (m_subscriber != nullptr) LOG_IF_CUPTI_FAILED(api, api->Unsubscribe(m_subscriber), "cuptiUnsubscribe(m_subscriber)");
  m_subscriber = nullptr;
  for (const KindFlag& k : kKindFlags) {
    if ((m_enabled_kinds & k.flag) != 0) LOG_IF_CUPTI_FAILED(api, api->ActivityDisable(k.kind), k.disable_text);
  }
  m_enabled_kinds = 0;
  LOG_IF_CUPTI_FAILED(api, api->ActivityFlushAll(1), "cuptiActivityFlushAll(1)");
  m_subscribed = false;
}

void QVPCudaCollector::start_buffer_rotator_locked() {
  if (m_buffer_rotator != nullptr) {
    LOG(WARNING) << "Buffer rotator is already active! Returning same rotator";
    return;
  }
  rotator_switch.store(true);
  try {
    m_buffer_rotator = start_thread([this] { rotator_body(); });
  } catch (...) {
    rotator_switch.store(false);
    throw;
  }
}

void QVPCudaCollector::rotator_body() {
  try {
    rotate();
  } catch (const std::exception& e) {
    // Nothing may end the process from here; what is queued waits for the
    // stop, which converts it.
    LOG(ERROR) << m_name << ": the buffer rotator ended: " << e.what();
  }
}

void QVPCudaCollector::rotate() {
  const CuptiApi* api = m_api;
  ActivityQueue* parse = m_to_parse.get();
  ActivityQueue* send = m_to_send.get();
  while (rotator_switch.load()) {
    QVPCuptiActivityBuffer* b = nullptr;
    parse->pop_wait(&b, std::chrono::milliseconds(1));
    if (b != nullptr) convert_buffer(api, send, b);
  }
  // The drain converts the buffers queued when it began: under steady GPU
  // load the queue never stays empty.
  for (size_t n = parse->size(); n > 0; --n) {
    QVPCuptiActivityBuffer* b = nullptr;
    parse->pop(&b);
    if (b == nullptr) break;
    convert_buffer(api, send, b);
  }
}

void QVPCudaCollector::stop_rotator_locked() {
  rotator_switch.store(false);
  if (m_buffer_rotator == nullptr) return;
  m_to_parse->wake_waiters();
  m_buffer_rotator->join();
  m_buffer_rotator.reset();
}

void QVPCudaCollector::convert_queued() {
  for (size_t n = m_to_parse->size(); n > 0; --n) {
    QVPCuptiActivityBuffer* b = nullptr;
    m_to_parse->pop(&b);
    if (b == nullptr) break;
    convert_buffer(m_api, m_to_send.get(), b);
  }
}

void QVPCudaCollector::stop_locked() {
  disable_cupti_locked();
  stop_rotator_locked();
  // Whatever the forced flush queued, and what a suspended collector left.
  convert_queued();
  Status s = m_helper ? m_helper->flush() : Status::OK();
  if (s.code() != error::END_OF_DATA) {
    LOG_IF_FAILED(ERROR, s, "flushing buffer helper returned not OK");
  }
  // Refused requests are reported by losses_since_start.
  g_refused.store(0);
  const uint64_t foreign = g_foreign.exchange(0);
  const uint64_t bad = g_bad_size.exchange(0);
  g_walk_ended.store(0);
  if (foreign != 0) {
    LOG(WARNING) << m_name << ": " << foreign << " completed buffers were not the collector's";
  }
  if (bad != 0) {
    LOG(WARNING) << m_name << ": " << bad
                 << " completed activity buffers had a valid size beyond their capacity";
  }
}

std::unique_ptr<std::thread> QVPCudaCollector::take_time_limiter_locked() {
  {
    std::lock_guard<std::mutex> lk(m_time_limiter_mutex);
    if (m_limit_switch) m_limit_switch->store(true);
    m_cv.notify_all();
  }
  m_limit_switch.reset();
  return std::move(m_time_limiter);
}

void QVPCudaCollector::start_time_limiter_locked() {
  auto sw = std::make_shared<std::atomic<bool>>(false);
  const int64_t deadline = m_deadline;
  m_time_limiter = start_thread([this, deadline, sw] { limiter_body(deadline, sw); });
  m_limit_switch = sw;
}

void QVPCudaCollector::limiter_body(int64_t deadline,
                                   std::shared_ptr<std::atomic<bool>> limit_switch) {
  std::unique_lock<std::mutex> lk(m_time_limiter_mutex);
  while (!limit_switch->load()) {
    const int64_t now = static_cast<int64_t>(m_env->NowWallNanos());
    if (now < deadline) {
      // At most a second at a time, so that a wall clock set forward is
      // noticed.
      const int64_t wait = std::min<int64_t>(deadline - now, 1000000000);
      m_cv.wait_for(lk, std::chrono::nanoseconds(wait));
      continue;
    }
    if (m_lock.try_lock()) {
      std::lock_guard<std::mutex> g(m_lock, std::adopt_lock);
      if (limit_switch->load()) return;
      lk.unlock();
      VLOG(1) << "Cuda capture time limit reached. Stopping capture";
      m_limit_reached = true;
      try {
        stop_locked();
      } catch (const std::exception& e) {
        LOG(ERROR) << m_name << ": stopping at the capture limit failed: " << e.what();
      }
      return;
    }
    // The lock's holder may be about to set the switch and join us.
    m_cv.wait_for(lk, std::chrono::milliseconds(1));
  }
}

Status QVPCudaCollector::start_profiling() {
  if (forked_child()) {
    log_child_once();
    return Status::OK();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_refused_at_start.store(g_refused_total.load());
  m_pid = getpid();
  pid.store(m_pid);
  qvprofiler::helper.store(m_helper.get());
  const int64_t now = static_cast<int64_t>(m_env->NowWallNanos());
  if (m_limit_reached || (m_first_capture != 0 && !m_unlimited && now >= m_deadline)) {
    return Status(error::UNSUPPORTED, "Capture beyond time threshold of " +
                                          std::to_string(m_max_capture_duration) +
                                          " is not possible!");
  }
  if (m_to_send->storage() == nullptr) {
    LOG(WARNING) << m_name << ": " << kGpuNotRecorded
                 << "the activity buffer pool could not be allocated";
    return Status::OK();
  }
  // A start after a suspend finds CUPTI still on.
  if (!m_subscribed) enable_cupti_locked();
  if (!m_subscribed) return Status::OK();
  try {
    if (m_buffer_rotator == nullptr) start_buffer_rotator_locked();
  } catch (const std::exception& e) {
    stop_locked();
    return thread_failure("buffer rotator", e);
  }
  // The limiter comes last, so that even a limit of 0 cannot race the start.
  const bool opened_now = m_first_capture == 0;
  if (opened_now) {
    m_first_capture = now;
    if (!m_unlimited) {
      const int64_t span = static_cast<int64_t>(m_max_capture_duration) * 1000000000;
      if (span > INT64_MAX - now) {
        m_unlimited = true;
        LOG(INFO) << "QVP_CAPTURE_LIMIT_SECONDS=" << m_max_capture_duration
                  << " ends beyond any representable deadline: GPU capture has no time limit";
      } else {
        m_deadline = now + span;
      }
    }
  }
  if (!m_unlimited && m_time_limiter == nullptr) {
    try {
      start_time_limiter_locked();
    } catch (const std::exception& e) {
      stop_locked();
      if (opened_now) m_first_capture = 0;
      return thread_failure("time limiter", e);
    }
  }
  return Status::OK();
}

Status QVPCudaCollector::stop_profiling() {
  if (forked_child()) return Status::OK();
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_subscribed && m_buffer_rotator == nullptr && m_to_parse->size() == 0) {
    return Status::OK();
  }
  stop_locked();
  return Status::OK();
}

Status QVPCudaCollector::suspend_profiling() {
  if (forked_child()) return Status::OK();
  std::unique_ptr<std::thread> limiter;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stop_rotator_locked();
    limiter = take_time_limiter_locked();
  }
  if (limiter != nullptr) limiter->join();
  return Status::OK();
}

Status QVPCudaCollector::resume_profiling() {
  if (forked_child()) {
    log_child_once();
    return Status::OK();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_pid = getpid();
  pid.store(m_pid);
  // Only a capture with CUPTI on has buffers to convert.
  if (!m_subscribed) return Status::OK();
  try {
    start_buffer_rotator_locked();
  } catch (const std::exception& e) {
    return thread_failure("buffer rotator", e);
  }
  if (m_first_capture != 0 && !m_unlimited && !m_limit_reached && m_time_limiter == nullptr) {
    try {
      start_time_limiter_locked();
    } catch (const std::exception& e) {
      stop_rotator_locked();
      return thread_failure("time limiter", e);
    }
  }
  return Status::OK();
}

}  // namespace qvprofiler
