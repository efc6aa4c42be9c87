#include "qvprof/cuda/qvpactivitypool.h"

#include <algorithm>
#include <chrono>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/qvpcallguard.h"

namespace qvprofiler {

std::atomic<ActivityQueue*> to_send{nullptr};
std::atomic<ActivityQueue*> to_parse{nullptr};
std::atomic<bool> rotator_switch{false};
std::atomic<const ActivityPool*> g_pool{nullptr};

std::atomic<uint64_t> g_refused{0};
std::atomic<uint64_t> g_refused_total{0};
std::atomic<uint64_t> g_foreign{0};
std::atomic<uint64_t> g_bad_size{0};
std::atomic<uint64_t> g_walk_ended{0};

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

}  // namespace

ActivityBufferCounters QVPCudaCollector::buffer_counters() {
  ActivityBufferCounters c;
  c.refused = g_refused.load();
  c.foreign = g_foreign.load();
  c.bad_size = g_bad_size.load();
  c.walk_ended = g_walk_ended.load();
  return c;
}

void QVPCudaCollector::set_request_wait_for_testing(std::chrono::nanoseconds wait) {
  g_request_wait_ns.store(wait.count() > 0 ? wait.count() : kRequestWait.count());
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

}  // namespace qvprofiler
