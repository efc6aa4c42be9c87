#include "qvprof/io/qvpbufferrecordhelper.h"

#include <iostream>
#include <vector>

#include "qvprof/utils/bell.h"
#include "qvprof/utils/forkrebuild.h"

namespace qvprofiler {

QVPBufferRecordHelper::QVPBufferRecordHelper(QVPQueue<QVPBuffer>* to_fill,
                                             QVPQueue<QVPBuffer>* to_write, Env* env)
    : to_fill_(to_fill), to_write_(to_write), env_(env) {
  max_record_size_ = to_fill_->buffer_size();
  // Not shared yet, but acquire_buffer expects the lock.
  std::lock_guard<std::mutex> lock(buff_mutex);
  if (QVPBuffer* b = acquire_buffer()) install(b);
}

QVPBufferRecordHelper::~QVPBufferRecordHelper() {
  std::cerr << "Stalled " << (m_stall_time.load() / 1000) / 1000.0
            << "s while waiting for a buffer, dropped " << dropped_.load() << " records"
            << std::endl;
  curr_buff.reset();
}

QVPBuffer* QVPBufferRecordHelper::switch_buffer_for(size_t size) {
  QVPBuffer* b = nullptr;
  if (max_record_size_ == 0 || size <= max_record_size_) b = acquire_buffer();
  if (b == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (size > b->len_buffer) {
    // A buffer of unexpected size (the pool did not say): keep the current
    // buffer and give this one back unused.
    to_fill_->push_front(b);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  install(b);
  return b;
}

QVPBuffer* QVPBufferRecordHelper::acquire_buffer() {
  QVPBuffer* b = nullptr;
  to_fill_->pop(&b);
  if (b != nullptr) {
    starving_ = false;
    return b;
  }
  // After a wait was given up, producers drop at once until a buffer is free
  // again, unless a writer now runs.
  if (starving_ && !to_write_->consumer_running()) return nullptr;

  // Sleeps of 100, 200, 300 ... microseconds. The no-writer bound counts
  // from the last time a writer was seen running.
  const uint64_t start = env_->NowWallNanos();
  uint64_t no_writer_since = start;
  uint64_t sleep_us = 100;
  while (true) {
    env_->SleepForMicroseconds(sleep_us);
    to_fill_->pop(&b);
    const uint64_t now = env_->NowWallNanos();
    const bool writer_running = to_write_->consumer_running();
    // A running writer can only return buffers it receives: the current
    // buffer goes to it now rather than after the wait, or a helper holding
    // the last buffer in circulation would wait for itself for ever.
    if (writer_running && b == nullptr) curr_buff.reset();
    // A wall clock stepped backwards restarts the bound instead of stalling it.
    if (writer_running || now < no_writer_since) no_writer_since = now;
    const bool give_up = !writer_running && now - no_writer_since >= kNoWriterWaitNanos;
    if (b != nullptr || give_up) {
      m_stall_time.fetch_add(now > start ? (now - start) / 1000 : 0, std::memory_order_relaxed);
      starving_ = (b == nullptr);
      return b;
    }
    sleep_us += 100;
  }
}

void QVPBufferRecordHelper::install(QVPBuffer* b) {
  // Releasing the old handle sends its buffer to the write queue now, or when
  // the last RecordWriter on it lets go. If the new handle cannot be
  // allocated, its release action queues b and the old buffer stays current.
  curr_buff = std::shared_ptr<QVPBuffer>(b, QueueMover<QVPBuffer>(to_write_));
}

Status QVPBufferRecordHelper::flush() {
  std::lock_guard<std::mutex> lock(buff_mutex);
  if (curr_buff == nullptr || curr_buff->num_bytes == 0) {
    return Status(error::END_OF_DATA, "Buffer is Empty");
  }
  if (QVPBuffer* b = acquire_buffer()) {
    install(b);
  } else {
    // No free buffer: hand the records over anyway and go on without a
    // buffer until one is free.
    curr_buff.reset();
  }
  return Status::OK();
}

QVPBufferRecordHelper::Fill QVPBufferRecordHelper::current_fill() {
  std::lock_guard<std::mutex> lock(buff_mutex);
  Fill f;
  if (curr_buff != nullptr) {
    f.buffer = curr_buff.get();
    f.bytes = curr_buff->num_bytes;
  }
  return f;
}

bool QVPBufferRecordHelper::hand_over_if(const Fill& seen, bool any_bytes) {
  std::lock_guard<std::mutex> lock(buff_mutex);
  if (curr_buff == nullptr || curr_buff.get() != seen.buffer || curr_buff->num_bytes == 0) {
    return false;
  }
  if (!any_bytes && curr_buff->num_bytes != seen.bytes) return false;
  // The buffer reaches the write queue now, or when the last RecordWriter on
  // it lets go.
  curr_buff.reset();
  return true;
}

bool QVPBufferRecordHelper::ring_on_next_record(std::atomic<uint32_t>* bell) {
  std::lock_guard<std::mutex> lock(buff_mutex);
  ring_bell_ = bell;
  return curr_buff == nullptr || curr_buff->num_bytes == 0;
}

void QVPBufferRecordHelper::stop_ringing() {
  std::lock_guard<std::mutex> lock(buff_mutex);
  ring_bell_ = nullptr;
}

void QVPBufferRecordHelper::ring_locked() {
  std::atomic<uint32_t>* bell = ring_bell_;
  ring_bell_ = nullptr;
  bell_ring(bell);
}

void QVPBufferRecordHelper::rebuild_in_child() {
  renew_in_child(buff_mutex);
  // The parent's flush thread does not sleep here.
  ring_bell_ = nullptr;
  // Moving the handle copies its two pointers and touches no count.
  keep_reachable(new std::shared_ptr<QVPBuffer>(std::move(curr_buff)));
  curr_buff = nullptr;
  starving_ = false;
  m_stall_time.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
}

}  // namespace qvprofiler
