#include "qvprof/utils/ownfds.h"

#include <unistd.h>

#include <atomic>

namespace qvprofiler {

namespace {

// Enough for one event group per CPU on large machines with room to spare;
// each slot holds fd + 1, 0 when free.
constexpr int kSlots = 8192;
std::atomic<int> g_slots[kSlots];

}  // namespace

void note_own_fd(int fd) {
  if (fd < 0) return;
  for (auto& slot : g_slots) {
    int expected = 0;
    if (slot.load(std::memory_order_relaxed) == 0 &&
        slot.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void forget_own_fd(int fd) {
  if (fd < 0) return;
  for (auto& slot : g_slots) {
    int expected = fd + 1;
    if (slot.load(std::memory_order_relaxed) == expected &&
        slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      return;
    }
  }
}

int close_own_fd(int fd) {
  forget_own_fd(fd);
  return close(fd);
}

bool is_own_fd(int fd) {
  for (auto& slot : g_slots) {
    if (slot.load(std::memory_order_acquire) == fd + 1) return true;
  }
  return false;
}

void close_own_fds_in_child() {
  for (auto& slot : g_slots) {
    const int v = slot.exchange(0, std::memory_order_acq_rel);
    if (v > 0) close(v - 1);
  }
}

}  // namespace qvprofiler
