// Which threads of this process a capture's inherited events follow, so
// that a forked child knows whether the parent's capture samples it.
//
// Events opened with inherit for one thread (the thread that starts the
// capture, or the thread "PID" names) follow that thread and every thread
// and process that a followed thread creates after the opening, and nothing
// else: neither the threads that existed before (opening them for the
// process id instead follows only its first thread) nor what those create.
// A child forked by a followed thread is sampled by the parent's events; a
// child forked by any other thread is not, and must sample itself.
//
// The kernel tells which threads are followed: with the capture's events,
// the tracker opens for the same target, with inherit, one event per CPU
// that samples nothing and reports each thread and process that a followed
// thread creates, and each followed one that ends (fork and exit records).
// It is inherited exactly where the capture's events are. (One per CPU: the
// kernel maps no ring of an inherited event that counts on every CPU.) The kernel writes
// the record of a creation before the new thread first runs, so when a
// thread forks, its own record is already in the rings: the pre-fork
// handler reads them on the forking thread and decides, for every tracker
// of the process, whether the child is followed. A perf worker reads them
// now and then as well, so that they do not fill up.
#pragma once

#include <linux/perf_event.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvprofiler {

class PerfSys;

class InheritCoverage {
 public:
  enum class Verdict {
    kFollowed,     // the child is sampled by the parent's inherited events
    kNotFollowed,  // it is not: it samples itself
    kUnknown,      // records were lost, or none could be read
  };

  // Opens and maps the tracking events for `target` (the pid argument of
  // the capture's events: 0 for the calling thread, or a thread id) on CPUs
  // 0 to cpus - 1, and registers the tracker with the fork handlers. When
  // that fails (logged at WARNING) the tracker knows only the thread the
  // events were opened for. Called before the capture's events are opened,
  // by the thread that opens them.
  static std::unique_ptr<InheritCoverage> Start(PerfSys* sys, pid_t target, uint32_t cpus);

  // Unregisters the tracker, then unmaps and closes its events. In a forked
  // child it only closes its copies of the descriptors.
  ~InheritCoverage();
  InheritCoverage(const InheritCoverage&) = delete;
  InheritCoverage& operator=(const InheritCoverage&) = delete;

  // Whether the tracking events are open.
  bool tracking() const { return !m_rings.empty(); }

  // Reads the records unless another thread is reading them (a worker's
  // call: it never waits). Allocates nothing.
  void read_if_free();

  // What the pre-fork handler decided for the calling thread's last fork:
  // in a forked child, for the thread that forked it.
  Verdict fork_verdict() const;

  // In a forked child: closes the copies of the descriptors (no ioctl, no
  // munmap: the rings are not mapped here) and forgets the tracker.
  void forget_in_child();

  // Whether `tid`, a thread of this process, is followed, as far as the
  // records read so far tell; reads them first. For tests.
  Verdict verdict_for(pid_t tid);

 private:
  friend struct CoverageRegistry;

  struct Ring {
    perf_event_mmap_page* page = nullptr;
    int fd = -1;
    bool broken = false;
  };
  // One thread of this process the records named: followed while its last
  // creation is later than its last end. A thread is forgotten two reads
  // after its end was read: by then the record of its creation was read
  // too, whichever ring it went to.
  struct Entry {
    pid_t tid = 0;
    uint64_t created = 0;  // record time, 0 when none was read
    uint64_t ended = 0;
    uint64_t ended_in_read = 0;
  };

  InheritCoverage(PerfSys* sys, pid_t root);
  // The calls below run with the registry's lock held.
  void read_records();
  void read_ring(Ring* ring);
  void note(uint32_t type, uint32_t pid, uint32_t tid, uint64_t time);
  Entry* find(pid_t tid);
  Entry* add(pid_t tid);
  void forget_ended();
  Verdict verdict_locked(pid_t tid) const;
  void close_descriptors();

  PerfSys* m_sys;
  const pid_t m_owner;  // the process whose capture this is
  const uint64_t m_id;  // unique in the process and in its children
  std::vector<Ring> m_rings;
  size_t m_map_size = 0;
  uint64_t m_data_size = 0;
  std::vector<Entry> m_entries;  // capacity fixed at the start
  uint64_t m_reads = 0;
  // A record was lost, a ring was damaged or the table was full: a thread
  // the records do not name may be followed all the same.
  bool m_incomplete = false;
  // The registry's list.
  InheritCoverage* m_prev = nullptr;
  InheritCoverage* m_next = nullptr;
  bool m_registered = false;
};

// In a forked child whose parent was capturing with inherited events:
// whether those events sample this process, as `coverage` (the parent's
// tracker, copied) decided before the fork. Without a tracker (events for
// every process or for a cgroup, which follow CPUs rather than threads)
// they do. When the tracker cannot tell (logged at WARNING) the child
// samples itself: sampled twice at worst, never nowhere.
bool child_sampled_by_parent(const InheritCoverage* coverage);

}  // namespace qvprofiler
