// A mutex-protected queue of buffer pointers. A queue built with a count owns
// one storage block holding all its buffers. Buffers are popped at the front
// and pushed at the back (FIFO); push_front puts a buffer back at the front,
// which the record-buffer pool uses to hand out the most recently emptied
// buffer first, so a long run keeps writing into the same few buffers instead
// of touching every page of the pool.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/status.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

template <typename T>
class QVPQueue {
 public:
  QVPQueue() = default;

  // Record-buffer pool: num_buffers empty buffers of at least buffer_size
  // usable bytes (minimum 24, rounded up to a multiple of 8, at most the
  // largest multiple of 8 below 2^32), queued in address order.
  // Either constructor builds an empty queue (after a LOG(ERROR) line) when
  // the block cannot be allocated.
  QVPQueue(int num_buffers, size_t buffer_size);

  // num_buffers buffers whose headers are copies of initializer, each
  // followed by buffer_size bytes (zeroed), queued in address order.
  QVPQueue(int num_buffers, size_t buffer_size, const T& initializer) {
    if (num_buffers <= 0) return;
    // Each element starts aligned for its header.
    constexpr size_t kAlign = alignof(T) > 8 ? alignof(T) : 8;
    const size_t stride = (sizeof(T) + buffer_size + kAlign - 1) / kAlign * kAlign;
    if (!allocate_block(num_buffers, stride)) return;
    buffer_size_ = buffer_size;
    num_owned_ = static_cast<size_t>(num_buffers);
    stride_ = stride;
    for (int i = 0; i < num_buffers; ++i) {
      T* b = new (static_cast<char*>(storage_) + static_cast<size_t>(i) * stride) T(initializer);
      buffers_.push_back(b);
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

  // Puts buff at the front: the next pop takes it.
  Status push_front(T* buff) {
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      buffers_.push_front(buff);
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

  // In a forked child, whose only thread is the caller: the copied mutex,
  // condition variable and list may have been in use by a thread of the
  // parent at the fork, so they are made anew (the old list is abandoned,
  // never read). A queue that owns its block then holds every one of its
  // buffers again, each passed to `empty` first, in address order; any
  // other queue is empty.
  template <typename Empty>
  void rebuild_in_child(Empty empty) {
    renew_in_child(queue_lock);
    renew_in_child(not_empty_);
    // The move takes the old list's pointers and leaves a fresh empty one.
    keep_reachable(new std::deque<T*>(std::move(buffers_)));
    buffers_.clear();
    wakeup_ = false;
    consumer_running_.store(false);
    last_popped_.store(nullptr, std::memory_order_relaxed);
    pops_.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < num_owned_; ++i) {
      T* b = reinterpret_cast<T*>(static_cast<char*>(storage_) + i * stride_);
      empty(b);
      buffers_.push_back(b);
    }
  }

  // The front pointer without taking it, or null. Only for looking at the
  // buffer (the next pop may hand it to someone else at any time).
  T* peek_front() {
    std::lock_guard<std::mutex> lock(queue_lock);
    return buffers_.empty() ? nullptr : buffers_.front();
  }

  // The buffer most recently popped (null before the first pop). For looking
  // at only, like peek_front: it is usually a record helper's current buffer.
  // Buffers popped since construction (or a child's rebuild).
  uint64_t pops() const { return pops_.load(std::memory_order_acquire); }
  T* last_popped() const { return last_popped_.load(std::memory_order_relaxed); }

  // The owned storage block, or null.
  void* storage() const { return storage_; }
  // Buffers in the owned block (0 for a queue that owns none) and the
  // distance from one buffer's start to the next.
  size_t num_owned() const { return num_owned_; }
  size_t stride() const { return stride_; }

  // Usable bytes of each buffer of the owned block; 0 for a queue that owns
  // none.
  size_t buffer_size() const { return buffer_size_; }

  // Record-buffer pool: release_buffer_pages (below) for each queued empty
  // buffer.
  void release_free_pages();

 private:
  // Allocates num_buffers * stride bytes into storage_; false (after a log
  // line) when the size overflows or the allocation fails.
  bool allocate_block(int num_buffers, size_t stride) {
    const size_t n = static_cast<size_t>(num_buffers);
    if (stride != 0 && n > SIZE_MAX / stride) {
      storage_ = nullptr;
    } else {
      storage_ = std::calloc(n, stride);
    }
    if (storage_ == nullptr) {
      LOG(ERROR) << "Could not allocate " << num_buffers << " queue buffers of " << stride
                 << " bytes; the queue holds no buffers";
      return false;
    }
    return true;
  }

  // Record-buffer pool: asks for transparent huge pages on the record
  // areas, where the system allows them on request. A buffer's first touch
  // then takes one page fault per 2 MB instead of one per 4 KB (measured on a
  // fresh default pool: the annotating thread's page faults fell from tens of
  // thousands to about a thousand). The 2 MB around each buffer's header is
  // left out: the constructor writes every header, and a huge page there
  // would make 2 MB of each buffer resident before it is ever used. A
  // refusal changes nothing.
  void advise_huge_pages() {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_);
    for (size_t i = 0; i < num_owned_; ++i) {
      const uintptr_t start = base + i * stride_;
      const uintptr_t lo = (start + sizeof(QVPBuffer) + kHuge - 1) & ~(kHuge - 1);
      const uintptr_t hi = (start + stride_) & ~(kHuge - 1);
      if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    }
  }

  void pop_locked(T** buff) {
    if (buffers_.empty()) {
      *buff = nullptr;
    } else {
      *buff = buffers_.front();
      buffers_.pop_front();
      last_popped_.store(*buff, std::memory_order_relaxed);
      pops_.fetch_add(1, std::memory_order_release);
    }
  }

  std::deque<T*> buffers_;
  std::mutex queue_lock;
  void* storage_ = nullptr;
  size_t buffer_size_ = 0;
  std::condition_variable not_empty_;
  bool wakeup_ = false;
  std::atomic<bool> consumer_running_{false};
  std::atomic<T*> last_popped_{nullptr};
  std::atomic<uint64_t> pops_{0};
  size_t num_owned_ = 0;
  size_t stride_ = 0;
};

template <>
inline QVPQueue<QVPBuffer>::QVPQueue(int num_buffers, size_t buffer_size) {
  if (num_buffers <= 0) return;
  // len_buffer is 32 bits: the largest usable size is the largest multiple
  // of 8 below 2^32.
  constexpr size_t kMaxUsable = 0xFFFFFFF8u;
  size_t usable;
  if (buffer_size < kRecordHeaderSize) {
    LOG(ERROR) << "WARNING queue buffer size is less than a single record size! This will not "
                  "end well!";
    usable = kRecordHeaderSize;
  } else if (buffer_size > kMaxUsable) {
    LOG(ERROR) << "Queue buffer size " << buffer_size << " is too large; using " << kMaxUsable;
    usable = kMaxUsable;
  } else {
    usable = (buffer_size + 7) & ~size_t{7};
  }
  const size_t stride = sizeof(QVPBuffer) + usable;
  if (!allocate_block(num_buffers, stride)) return;
  buffer_size_ = usable;
  num_owned_ = static_cast<size_t>(num_buffers);
  stride_ = stride;
  advise_huge_pages();
  for (int i = 0; i < num_buffers; ++i) {
    QVPBuffer* b = reinterpret_cast<QVPBuffer*>(static_cast<char*>(storage_) +
                                                static_cast<size_t>(i) * stride);
    b->len_buffer = static_cast<uint32_t>(usable);
    b->num_bytes = 0;
    buffers_.push_back(b);
  }
}

// Gives the pages of an empty pool buffer's record area back to the system
// (MADV_DONTNEED); they read as zeros when next touched. Pages that also hold
// a buffer header are kept. For a forked child: the pool's pages are shared
// copy-on-write with the parent, whose writes copy them, and each page the
// parent has copied counts as the child's own for as long as the child maps
// it. No other thread may use the buffer meanwhile.
inline void release_buffer_pages(QVPBuffer* b) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(b->record_buffer);
  const uintptr_t lo = (start + page - 1) & ~(page - 1);
  const uintptr_t hi = (start + b->len_buffer) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

template <>
inline void QVPQueue<QVPBuffer>::release_free_pages() {
  std::lock_guard<std::mutex> lock(queue_lock);
  for (QVPBuffer* b : buffers_) {
    if (b->num_bytes == 0) release_buffer_pages(b);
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

// Moves every buffer of `from` to the front of `to`, emptied (num_bytes 0):
// like every emptied buffer, they are handed out again first.
inline void recycle_all(QVPQueue<QVPBuffer>* from, QVPQueue<QVPBuffer>* to) {
  QVPBuffer* b = nullptr;
  for (from->pop(&b); b != nullptr; from->pop(&b)) {
    b->num_bytes = 0;
    to->push_front(b);
  }
}

}  // namespace qvprofiler
