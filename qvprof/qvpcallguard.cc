#include "qvprof/qvpcallguard.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace qvprofiler {

namespace callguard_internal {

thread_local QVPCallSlot* t_slot = nullptr;
thread_local bool t_acquiring = false;
std::atomic<bool> g_needs_fence{true};
std::atomic<bool> g_producers_open{false};

namespace {

// Every slot ever made, newest first. Slots are never freed: a thread that
// ends gives its slot back for reuse, so the list is as long as the largest
// number of threads that called at the same time.
std::atomic<QVPCallSlot*> g_slots{nullptr};

// Gives the thread's slot back when the thread ends. A thread-specific key
// rather than a thread_local object with a destructor: the key allocates
// nothing per thread, so a forked child inherits no bookkeeping of threads
// that do not exist there.
pthread_key_t g_owner_key;
bool g_owner_key_ok = false;

void release_slot(void* value) {
  t_slot = nullptr;
  static_cast<QVPCallSlot*>(value)->owned.store(false, std::memory_order_release);
}

void make_owner_key() { g_owner_key_ok = pthread_key_create(&g_owner_key, release_slot) == 0; }

}  // namespace

QVPCallSlot* acquire_slot() {
  t_acquiring = true;
  QVPCallSlot* slot = nullptr;
  for (QVPCallSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new QVPCallSlot();
    slot->owned.store(true, std::memory_order_relaxed);
    QVPCallSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
      slot->next = head;
    } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                            std::memory_order_relaxed));
  }
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, make_owner_key);
  if (g_owner_key_ok) pthread_setspecific(g_owner_key, slot);
  t_slot = slot;
  t_acquiring = false;
  return slot;
}

}  // namespace callguard_internal

using callguard_internal::g_slots;

namespace {

long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

}  // namespace

void init_call_guard() {
  // Once registered, the expedited barrier makes every running thread of the
  // process pass a full memory barrier. Without it calls fence themselves.
  callguard_internal::g_needs_fence.store(
      membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0, std::memory_order_relaxed);
}

QVPProducerScope::QVPProducerScope()
    : alive_(callguard_internal::g_producers_open.load(std::memory_order_seq_cst)) {}

void set_producers_open(bool open) {
  callguard_internal::g_producers_open.store(open, std::memory_order_seq_cst);
}

bool wait_for_calls(std::chrono::milliseconds limit) {
  // Without the barrier, the calls' sequentially consistent marks and the
  // sequentially consistent loads below order themselves.
  if (!callguard_internal::g_needs_fence.load(std::memory_order_relaxed) &&
      membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // Cannot happen once registered; fall back to the slower global barrier.
    membarrier(MEMBARRIER_CMD_GLOBAL);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (QVPCallSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    while (s->inside.load(std::memory_order_seq_cst) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

void reset_calls_in_child() {
  for (QVPCallSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    s->inside.store(0, std::memory_order_relaxed);
    s->owned.store(s == callguard_internal::t_slot, std::memory_order_relaxed);
  }
}

}  // namespace qvprofiler
