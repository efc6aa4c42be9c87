// The idle flush of a forked child.
//
// A forked child (a data-loading worker) is often ended by its parent with
// a signal that skips every exit handler: at the interpreter's exit the
// parent's multiprocessing sends SIGTERM to its daemon workers, and PyTorch's
// workers leave with _exit when their parent sends it. What a child's record
// buffers still hold then is lost with it. So while a forked child records,
// the records reach the writer at a bounded age: a thread of the profiler
// ("qvp-idleflush") looks at the record helpers every poll interval while a
// current buffer holds records, and hands it to the writer when
//
// - no record was added to it since the previous look (its producers went
//   idle, as a worker does between batches), or
// - it has held records for max_age (producers that never pause).
//
// Once no buffer holds records the thread sleeps on its bell until the next
// record rings it (QVPBufferRecordHelper::ring_on_next_record): an idle
// child's flush thread does not wake at all. Before the child's first
// annotation, records the helpers hold (its CPU capture's first records)
// are not handed over, and the thread sleeps the same way: the first
// annotation's record rings it, whatever the helpers held before.
//
// The writer writes a handed-over buffer as a bucket and then, with nothing
// else to write, brings the file's header up to date
// (QVPFileWriter::set_checkpoint_when_idle): the file on disk is a complete
// trace of all but the last records. A child killed while idle loses what
// it recorded in its last poll interval or two; a busy one, at most its
// last max_age.
//
// The flush thread also answers write requests (qvpfollowers.h): a parent
// about to end its workers asks them to write everything, and a follower
// asks itself as it ends through the interpreter's exit or as a
// multiprocessing worker (qvprofiler_bindings.cc). The thread has the
// collectors read what their sources hold (the CPU capture's kernel rings),
// hands over every buffer that holds records, waits until the writer has
// written them all, and answers. The slot that requests come through is
// kept while the thread is stopped: the profiler gives it back
// (give_back_slot) only once its writer has written what was held, so an
// asker that meets a stopping child waits for that stop's writing.
//
// Threads: start and stop are called by control operations (one at a time,
// inside a transition of the gate); the flush thread is the profiler's own
// (asynchronous signals blocked, counted as own thread). Locks: the flush
// thread takes each helper's buffer mutex in turn, briefly, and this
// object's mutex only to say it runs; it sleeps on its bell. Its loop
// allocates nothing. The fork handlers take none of these locks: a child of
// a following child forgets the thread (forget_in_child) and starts its own
// with its trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/status.h"

namespace qvprofiler {

class QVPIdleFlusher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{10};
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  // How long an answer to a write request waits for the writer.
  static constexpr std::chrono::milliseconds kAnswerWait{2000};
  // How long start waits for the thread to run.
  static constexpr std::chrono::milliseconds kStartWait{5000};

  using HelperList = std::vector<std::shared_ptr<QVPBufferRecordHelper>>;
  // Reads what the collectors' sources hold into the helpers, returning by
  // the deadline at the latest.
  using ReadHeld = std::function<void(std::chrono::steady_clock::time_point deadline)>;

  explicit QVPIdleFlusher(std::chrono::milliseconds poll = kPollInterval,
                          std::chrono::milliseconds max_age = kMaxAge);
  // Stops a thread that runs in this process. A forked copy whose thread
  // exists only in the parent lets it go.
  ~QVPIdleFlusher();
  QVPIdleFlusher(const QVPIdleFlusher&) = delete;
  QVPIdleFlusher& operator=(const QVPIdleFlusher&) = delete;

  // Starts the flush thread over these helpers and returns once it runs.
  // `written` tells whether the writer has written every buffer handed to
  // it (QVPFileWriter::written_through). With `activity` (the annotation
  // counter), buffers are handed over for idleness or age only once it has
  // moved since the start: a child that ends at once, or execs, before it
  // annotates leaves no file, as without the flush. Write requests are
  // answered regardless, after `read_held` (when given). A running flusher
  // is stopped first. Takes a slot in the followers' table unless it still
  // holds one. Fails (and flushes nothing) when the thread cannot be
  // started.
  Status start(HelperList helpers, std::function<bool()> written,
               const std::atomic<uint64_t>* activity = nullptr, ReadHeld read_held = nullptr);
  // Wakes the thread, waits for it to end and lets go of the helpers. Does
  // nothing when no thread runs. The slot is kept: a request that comes
  // meanwhile, or that the thread had not answered, stays pending.
  void stop();
  // Gives the slot back: what the process held is in its file (its writer
  // stopped or suspended), or it records no more. Stops the thread first.
  void give_back_slot();
  bool running() const { return m_thread.joinable(); }
  // Buffers handed over since construction (for the tests).
  uint64_t handed_over() const { return m_handed_over.load(std::memory_order_relaxed); }
  // Times the thread woke since construction (for the tests).
  uint64_t wakeups() const { return m_wakeups.load(std::memory_order_relaxed); }

  // In a forked child, whose only thread is the caller: the thread exists
  // only in the parent and may have held the mutex at the fork. The thread
  // object and helper list are let go untouched, the mutex and condition
  // variable made anew.
  void forget_in_child();

 private:
  // What the thread saw of one helper's current buffer at its last look.
  struct Seen {
    QVPBufferRecordHelper::Fill fill;
    std::chrono::steady_clock::time_point since;  // when it was first seen holding records
  };

  void loop();
  // Answers write request `number`: has the sources read, hands over every
  // buffer holding records and waits, boundedly, until the writer has
  // written them. Stopped before that, it leaves the request pending.
  void answer_request(uint32_t number);
  // One look at helper i: hands its buffer over when it went idle or aged.
  // True when its buffer still holds records after the look.
  bool look_at(size_t i, std::chrono::steady_clock::time_point now);
  // Arms every helper to ring the bell at its next record. False when one
  // holds records already (it is armed all the same).
  bool ring_on_next_records();

  const std::chrono::milliseconds m_poll;
  const std::chrono::milliseconds m_max_age;
  HelperList m_helpers;
  std::function<bool()> m_written;
  ReadHeld m_read_held;
  int m_slot = -1;  // this follower's slot in the followers' table
  // What the thread sleeps on: its slot's bell, or m_own_bell without one.
  std::atomic<uint32_t>* m_bell = &m_own_bell;
  std::atomic<uint32_t> m_own_bell{0};
  pid_t m_thread_pid = 0;  // the process the thread was started in
  const std::atomic<uint64_t>* m_activity = nullptr;
  uint64_t m_activity_at_start = 0;
  std::vector<Seen> m_seen;  // one per helper, sized by start
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::atomic<bool> m_stop{false};
  bool m_running = false;  // guarded by m_mutex: set by the thread once it runs
  std::atomic<uint64_t> m_handed_over{0};
  std::atomic<uint64_t> m_wakeups{0};
};

}  // namespace qvprofiler
