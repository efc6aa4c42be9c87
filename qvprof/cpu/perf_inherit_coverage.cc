#include "qvprof/cpu/perf_inherit_coverage.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "qvprof/cpu/perf_event_configs.h"
#include "qvprof/cpu/perfsys.h"
#include "qvprof/qvpfork.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

// Data pages of each tracking ring: 2048 records of a creation or an end.
constexpr size_t kDataPages = 16;
// Threads of this process the table can hold at once.
constexpr size_t kMaxEntries = 4096;
// Bytes of a fork or exit record after its header: pid, ppid, tid, ptid,
// time.
constexpr size_t kTaskBody = 24;

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Copies n bytes at position pos of a ring's data area, across its end.
void copy_out(const char* data, uint64_t size, uint64_t pos, void* out, size_t n) {
  const uint64_t off = pos & (size - 1);
  const size_t first = static_cast<size_t>(size - off) < n ? static_cast<size_t>(size - off) : n;
  memcpy(out, data + off, first);
  memcpy(static_cast<char*>(out) + first, data, n - first);
}

// The decisions the pre-fork handler took for the calling thread's last
// fork, one per tracker of the process (a child finds its forking thread's
// here).
struct ForkDecision {
  uint64_t tracker = 0;
  InheritCoverage::Verdict verdict = InheritCoverage::Verdict::kUnknown;
};
constexpr size_t kMaxDecisions = 4;
thread_local ForkDecision t_decisions[kMaxDecisions];

}  // namespace

// Every tracker of the process, and the lock under which the rings are
// read. Its holders never wait for anything while they hold it, and no
// lock is held across a fork: the pre-fork handler takes it to read the
// records and decide, then lets it go. A perf worker may hold it at the
// fork, so a child makes it anew before its first use (in its fork
// handler, or wherever the child uses it first, whatever order the C
// library runs the handlers in), and forgets the parent's trackers.
//
// A fork from a signal handler on a thread that holds the lock (starting
// or stopping a capture, or inside the pre-fork handler) decides nothing:
// its child keeps the thread's decisions of its previous fork, still right
// for the same tracker (whether a thread is followed never changes while
// it lives), or samples itself.
struct CoverageRegistry {
  static std::mutex mu;
  static std::atomic<pid_t> owner;  // the thread holding mu, 0 when free
  static pid_t made_in;             // the process that made mu
  static InheritCoverage* head;
  static std::atomic<uint64_t> last_id;

  static void remake_in_child() {
    const pid_t pid = getpid();
    if (made_in == pid) return;
    new (&mu) std::mutex();
    owner.store(0, std::memory_order_relaxed);
    head = nullptr;
    made_in = pid;
  }
  static void lock() {
    remake_in_child();
    mu.lock();
    owner.store(own_tid(), std::memory_order_relaxed);
  }
  static bool try_lock() {
    remake_in_child();
    if (!mu.try_lock()) return false;
    owner.store(own_tid(), std::memory_order_relaxed);
    return true;
  }
  static void unlock() {
    owner.store(0, std::memory_order_relaxed);
    mu.unlock();
  }

  static void prepare() {
    if (owner.load(std::memory_order_relaxed) == own_tid()) return;
    lock();
    const pid_t pid = getpid();
    const pid_t tid = own_tid();
    size_t n = 0;
    for (InheritCoverage* c = head; c != nullptr && n < kMaxDecisions; c = c->m_next) {
      if (c->m_owner != pid) continue;
      c->read_records();
      t_decisions[n++] = ForkDecision{c->m_id, c->verdict_locked(tid)};
    }
    for (; n < kMaxDecisions; ++n) t_decisions[n] = ForkDecision();
    unlock();
  }
  static void child() { remake_in_child(); }

  static void link(InheritCoverage* c) {
    c->m_next = head;
    if (head != nullptr) head->m_prev = c;
    head = c;
    c->m_registered = true;
  }
  static void unlink(InheritCoverage* c) {
    if (c->m_prev != nullptr) c->m_prev->m_next = c->m_next;
    if (c->m_next != nullptr) c->m_next->m_prev = c->m_prev;
    if (head == c) head = c->m_next;
    c->m_prev = c->m_next = nullptr;
    c->m_registered = false;
  }
};

std::mutex CoverageRegistry::mu;
std::atomic<pid_t> CoverageRegistry::owner{0};
pid_t CoverageRegistry::made_in = getpid();
InheritCoverage* CoverageRegistry::head = nullptr;
std::atomic<uint64_t> CoverageRegistry::last_id{0};

namespace {

// Holds the registry's lock for a scope.
class RegistryLock {
 public:
  RegistryLock() { CoverageRegistry::lock(); }
  ~RegistryLock() { CoverageRegistry::unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

const bool g_fork_handlers =
    register_process_fork_handlers(CoverageRegistry::prepare, nullptr,
                                   CoverageRegistry::child) == 0;

}  // namespace

InheritCoverage::InheritCoverage(PerfSys* sys, pid_t root)
    : m_sys(sys), m_owner(getpid()), m_id(++CoverageRegistry::last_id) {
  m_entries.reserve(kMaxEntries);
  // The thread the events are opened for is followed from the start (a
  // creation earlier than any record's); a thread of another process is
  // not in the table.
  if (root == own_tid() || syscall(SYS_tgkill, m_owner, root, 0) == 0) {
    Entry e;
    e.tid = root;
    e.created = 1;
    m_entries.push_back(e);
  }
}

std::unique_ptr<InheritCoverage> InheritCoverage::Start(PerfSys* sys, pid_t target,
                                                        uint32_t cpus) {
  std::unique_ptr<InheritCoverage> c(new InheritCoverage(sys, target == 0 ? own_tid() : target));
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = kPerfAttrSize;
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.inherit = 1;
  attr.task = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  c->m_data_size = kDataPages * PerfSys::PageSize();
  c->m_map_size = (kDataPages + 1) * PerfSys::PageSize();
  std::string why;
  c->m_rings.reserve(cpus);
  for (uint32_t cpu = 0; cpu < cpus && why.empty(); ++cpu) {
    Ring r;
    r.fd = sys->PerfEventOpen(&attr, target, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC);
    if (r.fd < 0) {
      why = std::string("opening its event on CPU ") + std::to_string(cpu) + " failed: " +
            strerror(errno);
      break;
    }
    void* m = sys->MapRing(r.fd, c->m_map_size);
    if (m == MAP_FAILED) {
      why = std::string("mapping its ring on CPU ") + std::to_string(cpu) + " failed: " +
            strerror(errno);
      sys->Close(r.fd);
      break;
    }
    r.page = static_cast<perf_event_mmap_page*>(m);
    c->m_rings.push_back(r);
  }
  if (why.empty() && !g_fork_handlers) why = "its fork handlers could not be registered";
  if (!why.empty()) {
    c->close_descriptors();
    LOG(WARNING) << "InheritEvents: cannot follow which threads the inherited events sample ("
                 << why << "); a child forked by another thread than the one the events were "
                 << "opened for samples itself, and may be sampled twice";
  }
  // Without its events the tracker still knows the thread they were opened
  // for.
  if (g_fork_handlers) {
    RegistryLock lock;
    CoverageRegistry::link(c.get());
  }
  return c;
}

InheritCoverage::~InheritCoverage() {
  // A child forgot its parent's trackers when it made the lock anew.
  if (m_registered && m_owner == getpid()) {
    RegistryLock lock;
    CoverageRegistry::unlink(this);
  }
  if (m_owner == getpid()) {
    close_descriptors();
  } else {
    forget_in_child();
  }
}

void InheritCoverage::close_descriptors() {
  for (Ring& r : m_rings) {
    if (r.page != nullptr) m_sys->Unmap(r.page, m_map_size);
    m_sys->Close(r.fd);
  }
  m_rings.clear();
}

void InheritCoverage::forget_in_child() {
  for (const Ring& r : m_rings) m_sys->Close(r.fd);
  m_rings.clear();
}

InheritCoverage::Verdict InheritCoverage::fork_verdict() const {
  for (const ForkDecision& d : t_decisions) {
    if (d.tracker == m_id) return d.verdict;
  }
  return Verdict::kUnknown;
}

void InheritCoverage::read_if_free() {
  if (!CoverageRegistry::try_lock()) return;
  read_records();
  CoverageRegistry::unlock();
}

InheritCoverage::Verdict InheritCoverage::verdict_for(pid_t tid) {
  RegistryLock lock;
  read_records();
  return verdict_locked(tid);
}

void InheritCoverage::read_records() {
  ++m_reads;
  forget_ended();
  for (Ring& r : m_rings) read_ring(&r);
}

void InheritCoverage::read_ring(Ring* ring) {
  if (ring->broken) return;
  perf_event_mmap_page* page = ring->page;
  const uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  uint64_t tail = __atomic_load_n(&page->data_tail, __ATOMIC_RELAXED);
  const char* data = reinterpret_cast<const char*>(page) + PerfSys::PageSize();
  if (head - tail > m_data_size || (tail & 7) != 0) {
    ring->broken = true;
    m_incomplete = true;
    return;
  }
  while (tail != head) {
    perf_event_header hdr;
    copy_out(data, m_data_size, tail, &hdr, sizeof(hdr));
    if (hdr.size < sizeof(hdr) || (hdr.size & 7) != 0 || hdr.size > head - tail) {
      ring->broken = true;
      m_incomplete = true;
      break;
    }
    if ((hdr.type == PERF_RECORD_FORK || hdr.type == PERF_RECORD_EXIT) &&
        hdr.size >= sizeof(hdr) + kTaskBody) {
      uint32_t ids[4];  // pid, ppid, tid, ptid
      uint64_t time = 0;
      copy_out(data, m_data_size, tail + sizeof(hdr), ids, sizeof(ids));
      copy_out(data, m_data_size, tail + sizeof(hdr) + sizeof(ids), &time, sizeof(time));
      note(hdr.type, ids[0], ids[2], time);
    } else if (hdr.type == PERF_RECORD_LOST) {
      m_incomplete = true;
    }
    tail += hdr.size;
  }
  // Every read of the records happens before the kernel may reuse their
  // space.
  __atomic_store_n(&page->data_tail, tail, __ATOMIC_RELEASE);
}

void InheritCoverage::note(uint32_t type, uint32_t pid, uint32_t tid, uint64_t time) {
  // Other processes' threads (children and their threads) are theirs to
  // follow.
  if (pid != static_cast<uint32_t>(m_owner)) return;
  Entry* e = find(static_cast<pid_t>(tid));
  if (e == nullptr) e = add(static_cast<pid_t>(tid));
  if (e == nullptr) return;
  if (type == PERF_RECORD_FORK) {
    if (time > e->created) e->created = time;
  } else {
    if (time > e->ended) e->ended = time;
    e->ended_in_read = m_reads;
  }
}

InheritCoverage::Entry* InheritCoverage::find(pid_t tid) {
  for (Entry& e : m_entries) {
    if (e.tid == tid) return &e;
  }
  return nullptr;
}

InheritCoverage::Entry* InheritCoverage::add(pid_t tid) {
  if (m_entries.size() == m_entries.capacity()) {
    m_incomplete = true;
    return nullptr;
  }
  Entry e;
  e.tid = tid;
  m_entries.push_back(e);
  return &m_entries.back();
}

// The record of a thread's creation is written before the thread runs, so
// before the record of its end; the rings are read one after the other, so
// the creation may be read one read later than the end, never two.
void InheritCoverage::forget_ended() {
  for (size_t i = 0; i < m_entries.size();) {
    const Entry& e = m_entries[i];
    if (e.ended != 0 && e.ended >= e.created && e.ended_in_read + 2 <= m_reads) {
      m_entries[i] = m_entries.back();
      m_entries.pop_back();
    } else {
      ++i;
    }
  }
}

InheritCoverage::Verdict InheritCoverage::verdict_locked(pid_t tid) const {
  for (const Entry& e : m_entries) {
    if (e.tid == tid && e.created > e.ended) return Verdict::kFollowed;
  }
  if (!tracking() || m_incomplete) return Verdict::kUnknown;
  return Verdict::kNotFollowed;
}

bool child_sampled_by_parent(const InheritCoverage* coverage) {
  if (coverage == nullptr) return true;
  switch (coverage->fork_verdict()) {
    case InheritCoverage::Verdict::kFollowed:
      return true;
    case InheritCoverage::Verdict::kNotFollowed:
      return false;
    case InheritCoverage::Verdict::kUnknown:
      break;
  }
  LOG(WARNING) << "InheritEvents: cannot tell whether the parent's inherited events sample this "
               << "child (records of thread creations were lost); it samples itself, and may be "
               << "sampled twice";
  return false;
}

}  // namespace qvprofiler
