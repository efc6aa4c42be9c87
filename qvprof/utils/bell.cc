/*
 * Implements the bell on a raw futex word. Ringing counts the word up and then wakes every
 * sleeper. Waiting asks the kernel to sleep only while the word still equals the value the caller
 * read, either for ever or for a relative timeout.
 */
#include "qvprof/utils/bell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace qvprofiler {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a bell is a plain futex word");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a bell may lie in shared memory");

namespace {
// Not FUTEX_PRIVATE: a bell may be shared between processes.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

void bell_ring(std::atomic<uint32_t>* bell) {
  // The count goes up before the wake, so a waiter that read the old value and has not slept yet
  // finds the word changed and returns at once.
  bell->fetch_add(1, std::memory_order_seq_cst);
  futex(bell, FUTEX_WAKE, INT_MAX, nullptr);
}

void bell_wait(std::atomic<uint32_t>* bell, uint32_t seen, std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) {
    futex(bell, FUTEX_WAIT, seen, nullptr);
    return;
  }
  const long long ns = timeout.count();
  // Splits the nanoseconds into a timespec: 1500000000 ns gives 1 s and 500000000 ns.
  const timespec rel{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  futex(bell, FUTEX_WAIT, seen, &rel);
}

}  // namespace qvprofiler
