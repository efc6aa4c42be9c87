// The producers' side of the buffer pipeline without a file writer: a fill
// queue, a write queue, and a consumer thread that empties every buffer
// written and returns it to the fill queue at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpqueue.h"

namespace qvprofiler {
namespace bench {

class RecyclingQueues {
 public:
  RecyclingQueues(int num_buffers, size_t buffer_size) : fill(num_buffers, buffer_size) {
    write.set_consumer_running(true);
    consumer_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        QVPBuffer* b = nullptr;
        write.pop_wait(&b, std::chrono::milliseconds(10));
        if (b == nullptr) continue;
        b->num_bytes = 0;
        fill.push(b);
      }
    });
  }
  // The producers (and their helpers) must be gone first.
  ~RecyclingQueues() {
    stop_.store(true);
    write.wake_waiters();
    consumer_.join();
    write.set_consumer_running(false);
    recycle_all(&write, &fill);
  }
  RecyclingQueues(const RecyclingQueues&) = delete;
  RecyclingQueues& operator=(const RecyclingQueues&) = delete;

  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;

 private:
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace bench
}  // namespace qvprofiler
