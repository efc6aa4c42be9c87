// Takes the first-touch page faults of the record-buffer pool off the
// producers' threads.
//
// The pool is one large zeroed block whose pages the kernel provides on the
// first write to each. Left alone, that first write happens on a producer's
// thread, inside an annotation or a collector callback, and it can cost many
// microseconds (on virtual machines that back guest memory lazily, tens of
// microseconds), far more than a record. The writer thread calls
// populate_ahead whenever it has nothing to write, and stops as soon as a
// buffer arrives for writing (falling behind with the buckets would only send
// producers to further untouched buffers): it makes the pages of the buffers
// that producers write next present and written once, in advance:
//
// - the buffer most recently handed out by the pool (usually a record
//   helper's current buffer), and
// - the next free buffer, the one the pool hands out next.
//
// Since the pool hands out the most recently emptied buffer first, these are
// usually the same few buffers, already prepared, and the call costs two
// look-ups; the rest of the pool stays untouched.
//
// In a forked child the pool's pages are shared copy-on-write with the
// parent, and preparing a buffer copies it: a child that only sleeps, as
// most data-loading workers do, would own two whole buffers it never writes.
// There nothing is prepared until the child has filled a buffer of its own;
// until then its producers take the faults of the few pages they write.
//
// Producers may be writing records into these buffers at the same time, so
// nothing here may change a byte: pages are populated with
// MADV_POPULATE_WRITE where the kernel has it, and then written once each
// with an atomic OR of 0 (a write access that leaves the byte as it is,
// whatever another thread stores there meanwhile). On other processors than
// x86-64 only the populating is done.
#pragma once

#include <sys/types.h>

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
  // faults again; the writer calls this whenever its thread starts. In a
  // process forked since the last reset, populating waits for note_filled.
  void reset();

  // A producer of this process handed over a buffer holding records (the
  // writer calls this for every such buffer it takes).
  void note_filled() { wait_for_fill_ = false; }

  // Populates, a chunk at a time, the buffers named above that are not yet
  // populated. should_stop is asked before each chunk; when it answers true
  // the work ends and continues at the next call. Called by one thread at a
  // time (the writer thread, or its owner while no writer thread runs).
  void populate_ahead(const std::function<bool()>& should_stop);

  // Whether the buffer's pages were populated since the last reset (for the
  // tests).
  bool populated(const QVPBuffer* b) const;

 private:
  // The pool index of b, or -1 when b is not one of its buffers.
  long index_of(const QVPBuffer* b) const;
  // Populates the rest of buffer i; false when should_stop ended it early.
  bool populate_buffer(long i, const std::function<bool()>& should_stop);

  QVPQueue<QVPBuffer>* pool_;
  // Whether MADV_POPULATE_WRITE may be used (it is not before Linux 5.14).
  bool use_populate_ = true;
  // Cleared for good after a failure that writing the pages would repeat
  // (memory exhausted).
  bool enabled_;
  // Bytes of each buffer's record area populated so far, from its start.
  std::vector<size_t> done_;
  // The process that last reset, and whether a forked child has yet to fill
  // a buffer before anything is populated.
  pid_t owner_;
  bool wait_for_fill_ = false;
};

}  // namespace qvprofiler
