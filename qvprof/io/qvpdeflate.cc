#include "qvprof/io/qvpdeflate.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <new>

namespace qvprofiler {

namespace {

// Room for zlib's state at the default memory level (its stream state and
// four buffers of 64 KB); only the pages written count.
constexpr size_t kArenaBytes = 512 * 1024;
const size_t kPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

QVPDeflater::~QVPDeflater() {
  if (auto* zs = static_cast<z_stream*>(m_stream)) {
    deflateEnd(zs);
    delete zs;
  }
  if (m_arena != nullptr) munmap(m_arena, kArenaBytes);
}

void* QVPDeflater::alloc(void* self, unsigned items, unsigned size) {
  auto* d = static_cast<QVPDeflater*>(self);
  const size_t n = static_cast<size_t>(items) * size;
  if (d->m_arena != nullptr && d->m_used + n <= kArenaBytes) {
    void* p = d->m_arena + d->m_used;
    // The stream's own state comes first; each buffer after it starts on a
    // page of its own, so the buffers' pages can be given back alone.
    d->m_used = round_up(d->m_used + n, kPageSize);
    if (d->m_kept == 0) d->m_kept = d->m_used;
    return p;
  }
  // A zlib that asks for more than the arena holds gets its memory from the
  // heap (never given back while idle).
  return std::calloc(items, size);
}

void QVPDeflater::release(void* self, void* address) {
  auto* d = static_cast<QVPDeflater*>(self);
  const char* p = static_cast<const char*>(address);
  if (d->m_arena != nullptr && p >= d->m_arena && p < d->m_arena + kArenaBytes) return;
  std::free(address);
}

int QVPDeflater::compress(int level, uint8_t* dest, unsigned long* dest_len, const uint8_t* src,
                          unsigned long src_len) {
  z_stream* zs = static_cast<z_stream*>(m_stream);
  if (zs == nullptr) {
    if (m_arena == nullptr) {
      void* arena = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (arena != MAP_FAILED) m_arena = static_cast<char*>(arena);
    }
    zs = new (std::nothrow) z_stream();
    if (zs == nullptr) return Z_MEM_ERROR;
    zs->zalloc = &QVPDeflater::alloc;
    zs->zfree = &QVPDeflater::release;
    zs->opaque = this;
    m_used = 0;
    m_kept = 0;
    const int rc = deflateInit(zs, level);
    if (rc != Z_OK) {
      delete zs;
      return rc;
    }
    m_stream = zs;
  } else if (deflateReset(zs) != Z_OK) {
    return Z_STREAM_ERROR;
  }
  zs->next_in = const_cast<Bytef*>(src);
  zs->avail_in = static_cast<uInt>(src_len);
  zs->next_out = dest;
  zs->avail_out = static_cast<uInt>(*dest_len);
  const int rc = deflate(zs, Z_FINISH);
  *dest_len = zs->total_out;
  if (rc == Z_STREAM_END) return Z_OK;
  return rc == Z_OK ? Z_BUF_ERROR : rc;
}

void QVPDeflater::release_idle_pages() {
  if (m_stream == nullptr || m_arena == nullptr || m_used <= m_kept) return;
  // Every buffer is set up again by the next reset (the hash heads are
  // cleared, the window and pending output refilled) or read as zeros,
  // which zlib takes as empty chain links.
  madvise(m_arena + m_kept, m_used - m_kept, MADV_DONTNEED);
}

}  // namespace qvprofiler
