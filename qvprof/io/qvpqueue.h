// A mutex-protected FIFO of buffer pointers. A queue built with a count owns
// one storage block holding all its buffers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/status.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

template <typename T>
class QVPQueue {
 public:
  QVPQueue() = default;

  // Record-buffer pool: num_buffers empty buffers of at least buffer_size
  // usable bytes (minimum 24, rounded up to a multiple of 8), queued in
  // address order.
  QVPQueue(int num_buffers, size_t buffer_size);

  // num_buffers buffers whose headers are copies of initializer, each
  // followed by buffer_size bytes.
  QVPQueue(int num_buffers, size_t buffer_size, const T& initializer) {
    if (num_buffers <= 0) return;
    const size_t stride = sizeof(T) + buffer_size;
    storage_ = std::calloc(static_cast<size_t>(num_buffers), stride);
    if (storage_ == nullptr) throw std::bad_alloc();
    for (int i = 0; i < num_buffers; ++i) {
      T* b = reinterpret_cast<T*>(static_cast<char*>(storage_) + static_cast<size_t>(i) * stride);
      *b = initializer;
      push(b);
    }
  }

  ~QVPQueue();

  QVPQueue(const QVPQueue&) = delete;
  QVPQueue& operator=(const QVPQueue&) = delete;

  Status push(T* buff) {
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      buffers_.push_back(buff);
    }
    not_empty_.notify_one();
    return Status::OK();
  }

  // Takes the front pointer, or null when the queue is empty. Never waits.
  void pop(T** buff) {
    std::lock_guard<std::mutex> lock(queue_lock);
    pop_locked(buff);
  }

  // Like pop, but waits up to timeout for a buffer to be pushed.
  template <typename Rep, typename Period>
  void pop_wait(T** buff, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(queue_lock);
    if (buffers_.empty()) {
      not_empty_.wait_for(lock, timeout, [this] { return !buffers_.empty() || wakeup_; });
      wakeup_ = false;
    }
    pop_locked(buff);
  }

  // Ends a pop_wait early (for a consumer that is told to stop).
  void wake_waiters() {
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      wakeup_ = true;
    }
    not_empty_.notify_all();
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(queue_lock);
    return buffers_.size();
  }

  // Whether a consumer (the writer thread) is currently draining this queue.
  // Producers waiting for buffers use it to decide whether a wait can end.
  void set_consumer_running(bool running) { consumer_running_.store(running); }
  bool consumer_running() const { return consumer_running_.load(); }

  // Lets a fork handler hold the queue's mutex across fork().
  void lock_for_fork() { queue_lock.lock(); }
  void unlock_after_fork() { queue_lock.unlock(); }

  // The owned storage block, or null.
  void* storage() const { return storage_; }

 private:
  void pop_locked(T** buff) {
    if (buffers_.empty()) {
      *buff = nullptr;
    } else {
      *buff = buffers_.front();
      buffers_.pop_front();
    }
  }

  std::deque<T*> buffers_;
  std::mutex queue_lock;
  void* storage_ = nullptr;
  std::condition_variable not_empty_;
  bool wakeup_ = false;
  std::atomic<bool> consumer_running_{false};
};

template <>
inline QVPQueue<QVPBuffer>::QVPQueue(int num_buffers, size_t buffer_size) {
  if (num_buffers <= 0) return;
  size_t usable;
  if (buffer_size < kRecordHeaderSize) {
    LOG(ERROR) << "WARNING queue buffer size is less than a single record size! This will not "
                  "end well!";
    usable = kRecordHeaderSize;
  } else {
    usable = (buffer_size + 7) & ~size_t{7};
  }
  const size_t stride = sizeof(QVPBuffer) + usable;
  storage_ = std::malloc(static_cast<size_t>(num_buffers) * stride);
  if (storage_ == nullptr) throw std::bad_alloc();
  for (int i = 0; i < num_buffers; ++i) {
    QVPBuffer* b =
        reinterpret_cast<QVPBuffer*>(static_cast<char*>(storage_) + static_cast<size_t>(i) * stride);
    b->len_buffer = static_cast<uint32_t>(usable);
    b->num_bytes = 0;
    buffers_.push_back(b);
  }
}

template <typename T>
QVPQueue<T>::~QVPQueue() {
  std::free(storage_);
}

// The record-buffer queue reports buffers that still hold records.
template <>
inline QVPQueue<QVPBuffer>::~QVPQueue() {
  uint64_t count = 0;
  uint64_t bytes = 0;
  for (QVPBuffer* b : buffers_) {
    if (b->num_bytes != 0) {
      ++count;
      bytes += b->num_bytes;
    }
  }
  if (count != 0) {
    LOG(ERROR) << "PID= " << getpid() << ". Buffer Queue still had " << count
               << " unprocessed buffers with " << bytes << " bytes of data";
  }
  std::free(storage_);
}

// Release action of the shared buffer handles: appends the buffer to the
// write queue.
template <typename T>
struct QueueMover;

template <>
struct QueueMover<QVPBuffer> {
  explicit QueueMover(QVPQueue<QVPBuffer>* to_write) : to_write_(to_write) {}
  void operator()(QVPBuffer* t) const { to_write_->push(t); }
  QVPQueue<QVPBuffer>* to_write_;
};

}  // namespace qvprofiler
