// The zlib stream of one bucket writer: one stream kept for every bucket and
// reset for each, so that the writer thread allocates nothing while it runs
// and produces the same bytes as compress2 at that level (same window and
// memory level).
//
// zlib's state (about 260 KB, some 120 KB of it written by a small bucket)
// is carved from one mapping of this object's own. A forked child whose
// writer has written everything and waits (an idle worker) gives those
// pages back with release_idle_pages: zlib rebuilds what it needs of them
// at the next bucket's reset, and the pages read as zeros until then.
//
// Used by the writer thread only (or by whoever owns the bucket writer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvprofiler {

class QVPDeflater {
 public:
  QVPDeflater() = default;
  ~QVPDeflater();
  QVPDeflater(const QVPDeflater&) = delete;
  QVPDeflater& operator=(const QVPDeflater&) = delete;

  // Compresses src into dest (*dest_len: its room, then the bytes written)
  // as one zlib stream at `level`. A zlib result code (Z_OK on success).
  int compress(int level, uint8_t* dest, unsigned long* dest_len, const uint8_t* src,
               unsigned long src_len);

  // Gives back the pages of zlib's buffers (window, hash chains, pending
  // output); the stream itself stays made.
  void release_idle_pages();

  // Bytes of the mapping in use by zlib's state (for the tests).
  size_t arena_bytes() const { return m_used; }

 private:
  static void* alloc(void* self, unsigned items, unsigned size);
  static void release(void* self, void* address);

  void* m_stream = nullptr;  // z_stream, made with the first bucket
  char* m_arena = nullptr;   // the mapping zlib's state is carved from
  size_t m_used = 0;
  size_t m_kept = 0;  // bytes at the start of the arena that hold the stream's own state
};

}  // namespace qvprofiler
