// The producers' only way to append a record. A helper holds the current
// record buffer of the producers that share it, reserves space for one record
// at a time under its mutex, writes the record header, and returns a
// RecordWriter through which the producer fills the call chain and payload in
// place, outside the lock. A buffer reaches the write queue when its last
// holder (the helper or a RecordWriter) lets go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

// How long a producer waits for a free buffer while no writer thread empties
// the write queue. While a writer runs the wait has no bound: that
// back-pressure is what keeps records from being lost.
constexpr uint64_t kNoWriterWaitNanos = 1000000000ull;

class QVPBufferRecordHelper {
 public:
  // A reserved record. While a RecordWriter (or a copy) exists, the buffer
  // that holds its record cannot reach the write queue.
  class RecordWriter {
   public:
    // Holds no record.
    RecordWriter() = default;

    // Holds the buffer handle (a caller that passes its own copy by rvalue
    // hands it over without touching the reference count) and writes the
    // 24-byte header at `reserved`.
    RecordWriter(std::shared_ptr<QVPBuffer> curr_buff, void* reserved, uint64_t timestamp,
                 uint32_t event_type, uint32_t pid, uint32_t tid, uint16_t call_chain_size,
                 uint16_t payload_size)
        : current_buffer(std::move(curr_buff)), rec(static_cast<QVPRecord*>(reserved)) {
      write_record_header(rec, timestamp, event_type, pid, tid, call_chain_size, payload_size);
    }
    RecordWriter(std::shared_ptr<QVPBuffer> curr_buff, void* reserved, uint64_t timestamp,
                 QVPRecordEventType event_type, uint32_t pid, uint32_t tid,
                 uint16_t call_chain_size, uint16_t payload_size)
        : RecordWriter(std::move(curr_buff), reserved, timestamp, event_type.word(), pid, tid,
                       call_chain_size, payload_size) {}

    // False when new_record refused or dropped the record.
    bool valid() const { return rec != nullptr; }
    explicit operator bool() const { return valid(); }

    const QVPRecord* get_record() const { return rec; }
    // The first call-chain entry, 24 bytes into the record (null when invalid).
    CallChain* get_callchain_array() {
      return rec ? reinterpret_cast<CallChain*>(rec->data) : nullptr;
    }
    // The payload, after the call-chain entries (null when invalid).
    void* get_payload_store() {
      return rec ? rec->data + sizeof(CallChain) * rec->call_chain_size : nullptr;
    }

   private:
    std::shared_ptr<QVPBuffer> current_buffer;
    QVPRecord* rec = nullptr;
  };

  // Takes a first buffer from to_fill (waiting as new_record does). When
  // none can be had, starts without one and tries again on the next record.
  QVPBufferRecordHelper(QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
                        Env* env = Env::Default());
  // Writes the stall line to standard error and lets the current buffer go.
  ~QVPBufferRecordHelper();

  QVPBufferRecordHelper(const QVPBufferRecordHelper&) = delete;
  QVPBufferRecordHelper& operator=(const QVPBufferRecordHelper&) = delete;

  // Reserves 24 + 16 * call_chain_size + payload_size bytes and writes the
  // header. Returns an invalid writer (and counts a dropped record) when the
  // record cannot fit a buffer or no buffer could be had.
  RecordWriter new_record(uint64_t timestamp, uint32_t event_type, int32_t pid, int32_t tid,
                          uint16_t call_chain_size, uint16_t payload_size) {
    const size_t size = record_size(call_chain_size, payload_size);
    void* reserved;
    std::shared_ptr<QVPBuffer> handle;
    {
      std::lock_guard<std::mutex> lock(buff_mutex);
      reserved = reserve_locked(size);
      if (reserved == nullptr) return RecordWriter();
      handle = curr_buff;
    }
    return RecordWriter(std::move(handle), reserved, timestamp, event_type,
                        static_cast<uint32_t>(pid), static_cast<uint32_t>(tid), call_chain_size,
                        payload_size);
  }
  RecordWriter new_record(uint64_t timestamp, QVPRecordEventType event_type, int32_t pid,
                          int32_t tid, uint16_t call_chain_size, uint16_t payload_size) {
    return new_record(timestamp, event_type.word(), pid, tid, call_chain_size, payload_size);
  }

  // Small records without a call chain: reserves the record, writes its
  // header and lets fill(payload) write the payload_size payload bytes, all
  // under buff_mutex. The buffer cannot leave the helper while the lock is
  // held, so no buffer handle is taken: for a record of a few dozen bytes
  // the copy under the lock is cheaper than a handle's two atomic updates.
  // fill must be short and must not call back into the helper. Returns
  // false after counting a drop, as new_record does.
  template <typename Fill>
  bool append_small_record(uint64_t timestamp, QVPRecordEventType event_type, int32_t pid,
                           int32_t tid, uint16_t payload_size, Fill&& fill) {
    std::lock_guard<std::mutex> lock(buff_mutex);
    void* reserved = reserve_locked(record_size(0, payload_size));
    if (reserved == nullptr) return false;
    QVPRecord* rec = static_cast<QVPRecord*>(reserved);
    write_record_header(rec, timestamp, event_type.word(), static_cast<uint32_t>(pid),
                        static_cast<uint32_t>(tid), 0, payload_size);
    fill(static_cast<void*>(rec->data));
    return true;
  }

  // Hands a partly filled current buffer to the write queue. END_OF_DATA
  // "Buffer is Empty" when there is nothing to hand over.
  Status flush();

  // What the current buffer holds, for the idle flush of a forked child
  // (qvprof/qvpidleflush.h): which buffer it is and its bytes (null and 0
  // without one). Takes buff_mutex.
  struct Fill {
    const QVPBuffer* buffer = nullptr;
    uint32_t bytes = 0;
  };
  Fill current_fill();
  // Hands the current buffer towards the write queue when it holds records
  // and is still the one `seen` describes (the same buffer and, unless
  // any_bytes, the same bytes: no record was added since). Never waits: the
  // next record takes a buffer from the pool. True when handed over. Takes
  // buff_mutex.
  bool hand_over_if(const Fill& seen, bool any_bytes);
  // For the idle flush's sleep: the next record rings `bell` (once).
  // Returns whether the current buffer holds no record. Producers pay a
  // plain check of a pointer they read under buff_mutex anyway; only the
  // record that rings makes a system call. Takes buff_mutex.
  bool ring_on_next_record(std::atomic<uint32_t>* bell);
  // Takes back an armed bell (the idle flush stops). Takes buff_mutex.
  void stop_ringing();

  // Total time spent waiting for a free buffer, in microseconds.
  uint64_t stall_time_us() const { return m_stall_time.load(std::memory_order_relaxed); }
  // Records refused or given up since construction.
  uint64_t dropped_records() const { return dropped_.load(std::memory_order_relaxed); }
  // The largest record new_record can place: the pool's usable buffer size
  // (0 when the fill queue owns no buffers).
  size_t max_record_size() const { return max_record_size_; }

  // The quiet switch. While not accepting, every reservation is refused and
  // counted as dropped; flush still hands on what is buffered. A forked
  // child that records nothing turns every producer off with it.
  void set_accepting(bool on) {
    std::lock_guard<std::mutex> lock(buff_mutex);
    accepting_ = on;
  }

  // In a forked child, whose only thread is the caller: the mutex and the
  // current buffer's handle may have been in use by threads of the parent,
  // so they are made anew; the old handle is abandoned without touching its
  // counts (its buffer goes back to the pool with the pool's own rebuild,
  // QVPQueue::rebuild_in_child, which must go with this). The stall time
  // and dropped-record count start again from 0. The quiet switch is kept.
  void rebuild_in_child();

 private:
  // With buff_mutex held: the address of `size` reserved bytes in the current
  // buffer (switching buffers when needed), or null after counting a drop.
  void* reserve_locked(size_t size) {
    if (!accepting_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    QVPBuffer* b = curr_buff.get();
    // A record that would end at or past the end of a buffer in use goes
    // into a fresh buffer. An empty buffer takes any record that fits it.
    if (b == nullptr || (b->num_bytes != 0 && b->num_bytes + size >= b->len_buffer) ||
        size > b->len_buffer) {
      b = switch_buffer_for(size);
      if (b == nullptr) return nullptr;
    }
    void* reserved = b->record_buffer + b->num_bytes;
    b->num_bytes += static_cast<uint32_t>(size);
    if (ring_bell_ != nullptr) ring_locked();
    return reserved;
  }

  // With buff_mutex held: rings the idle flush's bell and disarms it.
  void ring_locked();

  // Slow path of reserve_locked: refuses oversized records, otherwise
  // replaces the current buffer. Returns the buffer to place the record in,
  // or null after counting a drop.
  QVPBuffer* switch_buffer_for(size_t size);

  // With buff_mutex held: pops a free buffer, waiting while none is free
  // (see the .cc for the bound). Null when the wait was given up.
  QVPBuffer* acquire_buffer();
  // Makes b the current buffer; the old one goes towards the write queue.
  void install(QVPBuffer* b);

  QVPQueue<QVPBuffer>* to_fill_;
  QVPQueue<QVPBuffer>* to_write_;
  std::shared_ptr<QVPBuffer> curr_buff;
  std::mutex buff_mutex;
  std::atomic<uint64_t> m_stall_time{0};

  Env* env_;
  std::atomic<uint64_t> dropped_{0};
  size_t max_record_size_ = 0;
  // Set when a wait for a buffer was given up while no writer ran; until a
  // pop succeeds again, producers needing a buffer drop without waiting.
  bool starving_ = false;  // guarded by buff_mutex
  bool accepting_ = true;  // guarded by buff_mutex
  // The bell the next record rings, or null (guarded by buff_mutex).
  std::atomic<uint32_t>* ring_bell_ = nullptr;
};

}  // namespace qvprofiler
