#include "qvprof/io/qvpprefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qvprof/utils/logging.h"

// Linux 5.14 and later; older kernels answer EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qvprofiler {

namespace {

// Work between two looks at should_stop: a few hundred microseconds when the
// kernel populates, a few milliseconds when pages are written one by one.
constexpr size_t kChunkBytes = size_t{2} << 20;

size_t page_size() {
  static const size_t size = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return size;
}

// The whole pages inside buffer b's record area: [*first, *first + *len).
// Pages shared with a neighbouring buffer are left out; in touch mode they
// must be, and they are at most two per buffer.
void page_range(QVPBuffer* b, char** first, size_t* len) {
  const uintptr_t ps = page_size();
  const uintptr_t lo = reinterpret_cast<uintptr_t>(b->record_buffer);
  const uintptr_t hi = lo + b->len_buffer;
  const uintptr_t start = (lo + ps - 1) & ~(ps - 1);
  const uintptr_t end = hi & ~(ps - 1);
  *first = reinterpret_cast<char*>(start);
  *len = end > start ? end - start : 0;
}

}  // namespace

QVPPoolPrefaulter::QVPPoolPrefaulter(QVPQueue<QVPBuffer>* pool)
    : pool_(pool),
      mode_(pool != nullptr && pool->num_owned() != 0 ? Mode::kPopulate : Mode::kOff),
      done_(pool != nullptr ? pool->num_owned() : 0, 0) {}

void QVPPoolPrefaulter::reset() { std::fill(done_.begin(), done_.end(), 0); }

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
    if (should_stop()) return false;
    const size_t n = std::min(kChunkBytes, len - done_[i]);
    char* chunk = first + done_[i];
    if (mode_ == Mode::kPopulate) {
      if (madvise(chunk, n, MADV_POPULATE_WRITE) != 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN) return false;  // tried again later
        if (err == EINVAL) {
          VLOG(1) << "MADV_POPULATE_WRITE is not available; the writer thread touches free "
                     "record buffers page by page instead";
          mode_ = Mode::kTouch;
        } else {
          VLOG(1) << "Populating record buffers failed (" << strerror(err)
                  << "); producers take their own page faults from now on";
          mode_ = Mode::kOff;
        }
        return false;
      }
    } else {
      // Only ever a free buffer held by this thread alone (touch_front): its
      // content is of no interest to anyone.
      const size_t ps = page_size();
      for (size_t off = 0; off < n; off += ps) {
        *static_cast<volatile char*>(chunk + off) = 0;
      }
    }
    done_[i] += n;
  }
  return true;
}

void QVPPoolPrefaulter::touch_front(const std::function<bool()>& should_stop) {
  QVPBuffer* b = nullptr;
  pool_->pop(&b);
  if (b == nullptr) return;
  const long i = index_of(b);
  if (i >= 0 && b->num_bytes == 0) populate_buffer(i, should_stop);
  pool_->push_front(b);
}

void QVPPoolPrefaulter::populate_ahead(const std::function<bool()>& should_stop) {
  if (mode_ == Mode::kPopulate) {
    // The buffer being filled first: its producers reach its pages soonest.
    const long current = index_of(pool_->last_popped());
    if (current >= 0 && !populate_buffer(current, should_stop)) return;
  }
  if (mode_ == Mode::kPopulate) {
    const long next = index_of(pool_->peek_front());
    if (next >= 0) populate_buffer(next, should_stop);
    return;
  }
  if (mode_ == Mode::kTouch) {
    const long next = index_of(pool_->peek_front());
    if (next >= 0 && !populated(pool_->peek_front())) touch_front(should_stop);
  }
}

}  // namespace qvprofiler
