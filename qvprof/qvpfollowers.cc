#include "qvprof/qvpfollowers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "qvprof/utils/bell.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

// One follower. `owner` holds its process id in the high half and its
// parent's in the low half; 0 when free. `lineage` names the processes it
// descends from, nearest first (0 past the known ones); it is written
// before `owner` and read between two reads of it. The slot is the
// follower's while it holds the lock on byte `index` of the table's file.
struct Slot {
  std::atomic<uint64_t> owner;
  std::atomic<uint32_t> bell;
  std::atomic<uint32_t> request;
  std::atomic<uint32_t> answered;
  std::atomic<uint32_t> lineage[kFollowerLineage];
  uint32_t unused[3];
};
static_assert(sizeof(Slot) == 64, "slots are laid out in 64 bytes");
static_assert(offsetof(Slot, lineage) == 20, "the lineage follows the counters");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared slots");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared slots");

struct Header {
  std::atomic<uint32_t> full_said;  // a full table was said in this tree
  uint32_t unused[15];
};
static_assert(sizeof(Header) == 64, "the header takes 64 bytes");

constexpr size_t kTableBytes = 65536;
constexpr int kSlots = static_cast<int>((kTableBytes - sizeof(Header)) / sizeof(Slot));

struct Table {
  Header header;
  Slot slots[kSlots];
};
static_assert(sizeof(Table) <= kTableBytes, "the table fits its file");

std::atomic<Table*> g_table{nullptr};
// The table's file, shared by the whole tree: only read through (GETLK).
std::atomic<int> g_table_fd{-1};
// This process's own description of the file, through which it holds its
// slot's lock. Opened by the fork handler of a forked child (or, in a
// process whose fork handler did not, at its first join).
std::atomic<int> g_lock_fd{-1};
// This process's id and the processes it descends from, nearest first, as
// the fork handlers of the tree have noted them. Written only in a child's
// fork handler (the child's only thread) and when the table is made.
std::atomic<uint32_t> g_self{0};
uint32_t g_lineage[kFollowerLineage] = {};

uint64_t owner_value(uint32_t pid, uint32_t parent) {
  return (static_cast<uint64_t>(pid) << 32) | parent;
}
uint32_t owner_pid(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

bool lock_byte(int fd, int cmd, short type, int index, short* found = nullptr) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = index;
  fl.l_len = 1;
  const int rc = fcntl(fd, cmd, &fl);
  if (found != nullptr) *found = fl.l_type;
  return rc == 0;
}

// Whether slot `index` is held by a process that runs this profiler. A
// question the kernel does not answer counts as held: the asker then waits
// its bounded time rather than skipping a live follower.
bool slot_held(int index) {
  const int fd = g_table_fd.load(std::memory_order_acquire);
  short found = F_UNLCK;
  if (fd < 0 || !lock_byte(fd, F_OFD_GETLK, F_WRLCK, index, &found)) return true;
  return found != F_UNLCK;
}

// A description of its own of the table's file: locks belong to open file
// descriptions, and the table's descriptor is shared with the whole tree.
// Async-signal-safe (no formatting through the C library).
int open_own_description(int table_fd) {
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(table_fd); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  size_t at = strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
  return open(path, O_RDWR | O_CLOEXEC);
}

// The description this process holds its slot through. Opened here only in
// a process whose fork handler did not open one (a process that forked
// before its profiler existed): a fork by another thread between the open
// and the store would copy it unnoticed into that child.
int own_lock_fd() {
  int fd = g_lock_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int table_fd = g_table_fd.load(std::memory_order_acquire);
  if (table_fd < 0) return -1;
  fd = open_own_description(table_fd);
  if (fd < 0) return -1;
  int expected = -1;
  if (!g_lock_fd.compare_exchange_strong(expected, fd)) {
    close(fd);
    return expected;
  }
  return fd;
}

Slot* slot_at(int index) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || index < 0 || index >= kSlots) return nullptr;
  return &t->slots[index];
}

// Whether the follower `owner` of slot s is `asker` or descends from it.
// False when the slot changed hands while it was read.
bool asks_for(const Slot& s, uint64_t owner, uint32_t asker) {
  bool found = owner_pid(owner) == asker;
  for (int k = 0; k < kFollowerLineage && !found; ++k) {
    found = s.lineage[k].load(std::memory_order_relaxed) == asker;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return found && s.owner.load(std::memory_order_relaxed) == owner;
}

void say_full_once(Table* t) {
  if (t->header.full_said.exchange(1) != 0) return;
  LOG(WARNING) << "The table of forked processes that record is full (" << kSlots
               << " processes): process " << getpid()
               << " and any later one write their records only when a buffer fills or "
                  "profiling stops, not when their parent asks before ending them";
}

}  // namespace

bool followers_table_ready() {
  if (g_table.load(std::memory_order_acquire) != nullptr) return true;
  const int fd = memfd_create("qvprof-followers", MFD_CLOEXEC);
  if (fd < 0) return false;
  void* page = MAP_FAILED;
  if (ftruncate(fd, kTableBytes) == 0) {
    page = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (page == MAP_FAILED) {
    close(fd);
    return false;
  }
  // Zeroed by the kernel: every slot free, nothing asked.
  Table* expected = nullptr;
  if (!g_table.compare_exchange_strong(expected, static_cast<Table*>(page))) {
    munmap(page, kTableBytes);
    close(fd);
    return true;
  }
  g_table_fd.store(fd, std::memory_order_release);
  // The tree's lineage starts here.
  g_self.store(static_cast<uint32_t>(getpid()));
  return true;
}

int follower_join() {
  Table* t = g_table.load(std::memory_order_acquire);
  const int fd = own_lock_fd();
  if (t == nullptr || fd < 0) return -1;
  const uint64_t mine =
      owner_value(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getppid()));
  // Free slots first; then those whose follower ended, or execed, without
  // giving its slot back.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = t->slots[i];
      const uint64_t v = s.owner.load();
      if (pass == 0 && v != 0) continue;
      // A lock this process holds already would be granted again.
      if (owner_pid(v) == owner_pid(mine)) continue;
      if (!lock_byte(fd, F_OFD_SETLK, F_WRLCK, i)) continue;
      // Requests made of an earlier holder, or before the join, are not
      // this follower's to answer.
      s.answered.store(s.request.load());
      for (int k = 0; k < kFollowerLineage; ++k) {
        s.lineage[k].store(g_lineage[k], std::memory_order_relaxed);
      }
      s.owner.store(mine, std::memory_order_release);
      return i;
    }
  }
  say_full_once(t);
  return -1;
}

void follower_leave(int index) {
  Slot* s = slot_at(index);
  const int fd = g_lock_fd.load(std::memory_order_acquire);
  if (s == nullptr || fd < 0) return;
  if (owner_pid(s->owner.load()) == static_cast<uint32_t>(getpid())) s->owner.store(0);
  lock_byte(fd, F_OFD_SETLK, F_UNLCK, index);
}

std::atomic<uint32_t>* follower_bell(int index) {
  Slot* s = slot_at(index);
  return s != nullptr ? &s->bell : nullptr;
}

bool follower_request_pending(int index, uint32_t* number) {
  Slot* s = slot_at(index);
  if (s == nullptr) return false;
  *number = s->request.load(std::memory_order_acquire);
  return *number != s->answered.load(std::memory_order_acquire);
}

void follower_answer(int index, uint32_t number) {
  Slot* s = slot_at(index);
  if (s == nullptr || owner_pid(s->owner.load()) != static_cast<uint32_t>(getpid())) return;
  s->answered.store(number, std::memory_order_release);
}

void followers_after_fork_in_child() {
  const int fd = g_lock_fd.exchange(-1);
  if (fd >= 0) close(fd);
  const uint32_t parent = g_self.load();
  if (parent != 0) {
    for (int k = kFollowerLineage - 1; k > 0; --k) g_lineage[k] = g_lineage[k - 1];
    g_lineage[0] = parent;
    g_self.store(static_cast<uint32_t>(getpid()));
  }
  // Opened while this thread is the process's only one: a description
  // opened later could be copied, unnoticed, into the child of a fork by
  // another thread, and would keep this process's slot held after it ended.
  const int table_fd = g_table_fd.load(std::memory_order_acquire);
  if (table_fd >= 0) {
    const int own = open_own_description(table_fd);
    if (own >= 0) g_lock_fd.store(own, std::memory_order_release);
  }
}

int write_followers(std::chrono::milliseconds timeout) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) return 0;
  struct Asked {
    int index;
    uint64_t owner;
    uint32_t number;
  };
  // One pass over the slots asks each follower at most once, whatever
  // changes meanwhile.
  static_assert(kSlots <= 1024, "the list of those asked stays small on the stack");
  Asked asked[kSlots];
  int asked_count = 0;
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = t->slots[i];
    const uint64_t v = s.owner.load(std::memory_order_acquire);
    if (v == 0 || !asks_for(s, v, self) || !slot_held(i)) continue;
    const uint32_t number = s.request.fetch_add(1) + 1;
    bell_ring(&s.bell);
    asked[asked_count++] = Asked{i, v, number};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int pending = 0;
    for (int k = 0; k < asked_count; ++k) {
      const Asked& a = asked[k];
      if (a.index < 0) continue;
      Slot& s = t->slots[a.index];
      const bool answered = static_cast<int32_t>(s.answered.load() - a.number) >= 0;
      // Answered, given back (what it held is in its file), or no longer
      // held by a process that runs this profiler.
      if (answered || s.owner.load() != a.owner || !slot_held(a.index)) {
        asked[k].index = -1;
        continue;
      }
      ++pending;
    }
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline) return pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int followers_table_slots() { return kSlots; }

}  // namespace qvprofiler
