// Takes the first-touch page faults of the record-buffer pool off the
// producers' threads.
//
// The pool is one large zeroed block whose pages the kernel provides on the
// first write to each. Left alone, that first write happens on a producer's
// thread, inside an annotation or a collector callback, and a page fault can
// cost many microseconds (far more than a record). The writer thread calls
// populate_ahead while it has nothing to write: it makes the pages of the
// buffers that producers write next present and writable in advance:
//
// - the buffer most recently handed out by the pool (usually a record
//   helper's current buffer), and
// - the next free buffer, the one the pool hands out next.
//
// Where the kernel offers MADV_POPULATE_WRITE, the pages are populated
// without writing to them, which is safe on a buffer that producers are
// filling at the same time. Elsewhere the next free buffer is taken from the
// pool, written to once per page while nobody else can hold it, and put back
// at the front; buffers in use are then left to their producers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpqueue.h"

namespace qvprofiler {

class QVPPoolPrefaulter {
 public:
  // pool: the fill queue that owns the buffers (one that owns none makes
  // every call a no-op). Not owned.
  explicit QVPPoolPrefaulter(QVPQueue<QVPBuffer>* pool);

  QVPPoolPrefaulter(const QVPPoolPrefaulter&) = delete;
  QVPPoolPrefaulter& operator=(const QVPPoolPrefaulter&) = delete;

  // Forgets which buffers are populated. After a fork the pool's pages are
  // shared copy-on-write with the other process, so the first write to each
  // faults again; the writer calls this whenever its thread starts.
  void reset();

  // Populates, a chunk at a time, the buffers named above that are not yet
  // populated. should_stop is asked before each chunk; when it answers true
  // the work ends and continues at the next call. Called by one thread at a
  // time (the writer thread, or its owner while no writer thread runs).
  void populate_ahead(const std::function<bool()>& should_stop);

  // Whether the buffer's pages were populated since the last reset (for the
  // tests).
  bool populated(const QVPBuffer* b) const;

 private:
  enum class Mode { kPopulate, kTouch, kOff };

  // The pool index of b, or -1 when b is not one of its buffers.
  long index_of(const QVPBuffer* b) const;
  // Populates the rest of buffer i; false when should_stop ended it early.
  bool populate_buffer(long i, const std::function<bool()>& should_stop);
  // Touch mode: takes the front free buffer, writes each of its pages and
  // puts it back at the front.
  void touch_front(const std::function<bool()>& should_stop);

  QVPQueue<QVPBuffer>* pool_;
  Mode mode_;
  // Bytes of each buffer's record area populated so far, from its start.
  std::vector<size_t> done_;
};

}  // namespace qvprofiler
