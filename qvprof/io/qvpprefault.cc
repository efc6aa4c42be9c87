#include "qvprof/io/qvpprefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/logging.h"

// Linux 5.14 and later; older kernels answer EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qvprofiler {

namespace {

// Work between two looks at should_stop: at most a few milliseconds.
constexpr size_t kChunkBytes = size_t{2} << 20;

// The writer thread's: no function-local static (qvprof/utils/firstuse.h).
size_t page_size() { return system_page_size(); }

// The whole pages inside buffer b's record area: [*first, *first + *len).
// The at most two pages a buffer shares with its neighbours are left out.
void page_range(QVPBuffer* b, char** first, size_t* len) {
  const uintptr_t ps = page_size();
  const uintptr_t lo = reinterpret_cast<uintptr_t>(b->record_buffer);
  const uintptr_t hi = lo + b->len_buffer;
  const uintptr_t start = (lo + ps - 1) & ~(ps - 1);
  const uintptr_t end = hi & ~(ps - 1);
  *first = reinterpret_cast<char*>(start);
  *len = end > start ? end - start : 0;
}

// Writes each page of [p, p + n) once without changing a byte, even while
// other threads store into the same bytes: a locked OR of 0 is atomic with
// respect to every other memory access of the processor, so a concurrent
// store lands either before it (and is kept) or after it. The first write to
// a page is what makes the kernel, and a hypervisor below it, provide the
// page; populating alone may leave the second part to the first real write.
void write_pages_once(char* p, size_t n) {
#if defined(__x86_64__)
  const size_t ps = page_size();
  for (size_t off = 0; off < n; off += ps) {
    asm volatile("lock orb $0, %0" : "+m"(p[off]) : : "memory");
  }
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

QVPPoolPrefaulter::QVPPoolPrefaulter(QVPQueue<QVPBuffer>* pool)
    : pool_(pool),
      enabled_(pool != nullptr && pool->num_owned() != 0),
      done_(pool != nullptr ? pool->num_owned() : 0, 0),
      owner_(getpid()) {}

void QVPPoolPrefaulter::reset() {
  std::fill(done_.begin(), done_.end(), 0);
  const pid_t pid = getpid();
  if (pid != owner_) {
    owner_ = pid;
    wait_for_fill_ = true;
  }
}

long QVPPoolPrefaulter::index_of(const QVPBuffer* b) const {
  if (b == nullptr || done_.empty()) return -1;
  const char* base = static_cast<const char*>(pool_->storage());
  const char* p = reinterpret_cast<const char*>(b);
  if (p < base) return -1;
  const size_t off = static_cast<size_t>(p - base);
  if (off % pool_->stride() != 0 || off / pool_->stride() >= done_.size()) return -1;
  return static_cast<long>(off / pool_->stride());
}

bool QVPPoolPrefaulter::populated(const QVPBuffer* b) const {
  const long i = index_of(b);
  if (i < 0) return false;
  char* first;
  size_t len;
  page_range(const_cast<QVPBuffer*>(b), &first, &len);
  return done_[i] >= len;
}

bool QVPPoolPrefaulter::populate_buffer(long i, const std::function<bool()>& should_stop) {
  QVPBuffer* b = reinterpret_cast<QVPBuffer*>(static_cast<char*>(pool_->storage()) +
                                              static_cast<size_t>(i) * pool_->stride());
  char* first;
  size_t len;
  page_range(b, &first, &len);
  while (done_[i] < len) {
    if (!enabled_ || should_stop()) return false;
    const size_t n = std::min(kChunkBytes, len - done_[i]);
    char* chunk = first + done_[i];
    if (use_populate_ && madvise(chunk, n, MADV_POPULATE_WRITE) != 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) return false;  // tried again later
      if (err == EINVAL) {
        VLOG(1) << "MADV_POPULATE_WRITE is not available; record buffers are prepared by "
                   "writing to them only";
        use_populate_ = false;
      } else {
        VLOG(1) << "Populating record buffers failed (" << strerror(err)
                << "); producers take their own page faults from now on";
        enabled_ = false;
        return false;
      }
    }
    write_pages_once(chunk, n);
    done_[i] += n;
  }
  return true;
}

void QVPPoolPrefaulter::populate_ahead(const std::function<bool()>& should_stop) {
  if (!enabled_ || wait_for_fill_) return;
  // The buffer being filled first: its producers reach its pages soonest.
  const long current = index_of(pool_->last_popped());
  if (current >= 0 && !populate_buffer(current, should_stop)) return;
  const long next = index_of(pool_->peek_front());
  if (next >= 0) populate_buffer(next, should_stop);
}

}  // namespace qvprofiler
