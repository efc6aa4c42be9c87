#include "qvprof/qvpfollowers.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qvprofiler {

namespace {

// One slot: the follower's process id in the high half, the last request
// it answered in the low half; 0 when free.
constexpr size_t kPage = 4096;
constexpr int kSlots = static_cast<int>((kPage - 8) / 8);

struct Table {
  std::atomic<uint32_t> request;
  uint32_t unused;
  std::atomic<uint64_t> slots[kSlots];
};
static_assert(sizeof(Table) <= kPage, "the table fits one page");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared futex word");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared slots");

std::atomic<Table*> g_table{nullptr};

uint64_t slot_value(uint32_t pid, uint32_t answered) {
  return (static_cast<uint64_t>(pid) << 32) | answered;
}
uint32_t slot_pid(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t slot_answered(uint64_t v) { return static_cast<uint32_t>(v); }

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  // Not FUTEX_PRIVATE: the word is shared between processes.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Whether process `pid` still runs: it exists and is no zombie. Reads
// /proc/<pid>/stat into a stack buffer.
bool process_runs(uint32_t pid) {
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char path[40];
  snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char text[512];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  // "pid (name) S ...": the name may hold any character, so the state
  // follows the last ')'.
  const char* end = strrchr(text, ')');
  if (end == nullptr || end[1] != ' ') return true;
  return end[2] != 'Z' && end[2] != 'X';
}

}  // namespace

bool followers_table_ready() {
  if (g_table.load(std::memory_order_acquire) != nullptr) return true;
  void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  // Zeroed by the kernel: no request yet, every slot free.
  Table* table = static_cast<Table*>(page);
  Table* expected = nullptr;
  if (!g_table.compare_exchange_strong(expected, table)) munmap(page, kPage);
  return true;
}

int follower_join() {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) return -1;
  // Requests made before the follower joined are not its to answer.
  const uint64_t mine = slot_value(static_cast<uint32_t>(getpid()), t->request.load());
  for (int i = 0; i < kSlots; ++i) {
    uint64_t free_slot = 0;
    if (t->slots[i].compare_exchange_strong(free_slot, mine)) return i;
  }
  // Every slot taken: those of followers that ended without giving theirs
  // back (killed, or _exit) are taken over.
  for (int i = 0; i < kSlots; ++i) {
    uint64_t v = t->slots[i].load();
    if (!process_runs(slot_pid(v)) && t->slots[i].compare_exchange_strong(v, mine)) return i;
  }
  return -1;
}

void follower_leave(int slot) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || slot < 0 || slot >= kSlots) return;
  uint64_t v = t->slots[slot].load();
  // Only this process's own slot is freed.
  while (slot_pid(v) == static_cast<uint32_t>(getpid()) &&
         !t->slots[slot].compare_exchange_weak(v, 0)) {
  }
}

uint32_t flush_request_number() {
  Table* t = g_table.load(std::memory_order_acquire);
  return t != nullptr ? t->request.load() : 0;
}

void wait_for_flush_request(uint32_t seen, std::chrono::milliseconds timeout) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec rel{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  futex(&t->request, FUTEX_WAIT, seen, &rel);
}

void wake_flush_waiters() {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t != nullptr) futex(&t->request, FUTEX_WAKE, INT32_MAX, nullptr);
}

void follower_answer(int slot, uint32_t number) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || slot < 0 || slot >= kSlots) return;
  const uint32_t me = static_cast<uint32_t>(getpid());
  uint64_t v = t->slots[slot].load();
  while (slot_pid(v) == me && !t->slots[slot].compare_exchange_weak(v, slot_value(me, number))) {
  }
}

int write_followers(std::chrono::milliseconds timeout) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) return 0;
  const uint32_t number = t->request.fetch_add(1) + 1;
  futex(&t->request, FUTEX_WAKE, INT32_MAX, nullptr);
  const uint32_t me = static_cast<uint32_t>(getpid());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int pending = 0;
    for (int i = 0; i < kSlots; ++i) {
      uint64_t v = t->slots[i].load();
      const uint32_t pid = slot_pid(v);
      if (pid == 0 || pid == me || slot_answered(v) == number) continue;
      if (!process_runs(pid)) {
        // Ended without giving its slot back (killed, or _exit).
        t->slots[i].compare_exchange_strong(v, 0);
        continue;
      }
      ++pending;
    }
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline) return pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qvprofiler
