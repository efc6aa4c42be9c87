// The GPU collector's activity buffer pool, as CUPTI sees it: the buffers
// handed to CUPTI (a header in front of each), the two process-wide queues
// they circulate through, and CUPTI's two buffer callbacks.
//
// A buffer is free (in to_send), held by CUPTI (between bufferRequested and
// bufferCompleted), completed (in to_parse, waiting for the rotator), or
// being converted. The collector owns the queues and the pool's geometry;
// this file owns only the process-wide pointers to them and the counters
// of the buffer callbacks.
//
// Threads: bufferRequested and bufferCompleted run on threads of CUPTI's
// choosing (its own, an application thread, or the one forcing a flush). Each marks itself with the core's
// exit guard (QVPCallScope), then reads the process-wide pointers: once
// they are cleared, a late callback does nothing. The collector publishes
// the pointers when it is built and clears them in its destructor, before
// it waits for the callbacks still running (qvpcallguard.h).
//
// Locks: a callback takes only a queue's queue_lock, for one push or pop
// (or one bounded pop_wait); it never holds it while calling anything else.
#pragma once

#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qvprof/io/qvpqueue.h"

namespace qvprofiler {

// The header in front of each activity buffer handed to CUPTI.
struct QVPCuptiActivityBuffer {
  uint64_t size;        // capacity of buffer, as handed to CUPTI
  uint64_t valid_size;  // bytes CUPTI filled; 0 in a free buffer
  uint8_t buffer[];
};

static_assert(sizeof(QVPCuptiActivityBuffer) == 16, "activity buffer header is 16 bytes");
static_assert(offsetof(QVPCuptiActivityBuffer, valid_size) == 8, "valid_size offset");
static_assert(offsetof(QVPCuptiActivityBuffer, buffer) == 16, "activity bytes offset");

constexpr size_t kActivityBufferSize = 5242880;
constexpr int kActivityBufferCount = 20;

using ActivityQueue = QVPQueue<QVPCuptiActivityBuffer>;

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

// Process-wide state read by CUPTI's threads and the rotator.
extern std::atomic<ActivityQueue*> to_send;   // free activity buffers
extern std::atomic<ActivityQueue*> to_parse;  // completed activity buffers
extern std::atomic<bool> rotator_switch;      // on while the rotator is to run
// The pool's geometry, published for bufferCompleted.
extern std::atomic<const ActivityPool*> g_pool;

// Counters of the buffer callbacks since the last stop.
struct ActivityBufferCounters {
  uint64_t refused = 0;     // requests that got no buffer (pool empty)
  uint64_t foreign = 0;     // completed buffers that are not the pool's
  uint64_t bad_size = 0;    // the pool's buffers with a validSize over capacity
  uint64_t walk_ended = 0;  // buffers whose walk ended on a CUPTI error
};

// The counters themselves. The collector's stop resets all but
// g_refused_total; g_walk_ended is counted by the walk of a buffer
// (qvpcudarecords.h).
extern std::atomic<uint64_t> g_refused;
// Every refused request of the process; never reset.
extern std::atomic<uint64_t> g_refused_total;
extern std::atomic<uint64_t> g_foreign;
extern std::atomic<uint64_t> g_bad_size;
extern std::atomic<uint64_t> g_walk_ended;

// CUPTI's buffer callbacks.
//
// bufferRequested hands out a free buffer. While the pool is empty and the
// rotator runs, it waits for the rotator to return one, for a bounded time
// (QVPCudaCollector::set_request_wait_for_testing); without one it hands
// out nothing and counts a refusal (CUPTI drops the records).
//
// bufferCompleted queues one of the pool's buffers for conversion. A buffer
// that is not the pool's is counted and left alone; one with a validSize
// beyond its capacity is counted and returned to the free queue unwalked.
void CUPTIAPI bufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords);
void CUPTIAPI bufferCompleted(CUcontext context, uint32_t streamId, uint8_t* buffer,
                              size_t size, size_t validSize);

}  // namespace qvprofiler
