#include "qvprof/qvpidleflush.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "qvprof/qvpfollowers.h"
#include "qvprof/utils/bell.h"
#include "qvprof/utils/forkrebuild.h"
#include "qvprof/utils/ownthreads.h"
#include "qvprof/utils/threads.h"

namespace qvprofiler {

QVPIdleFlusher::QVPIdleFlusher(std::chrono::milliseconds poll, std::chrono::milliseconds max_age)
    : m_poll(poll), m_max_age(max_age) {}

QVPIdleFlusher::~QVPIdleFlusher() {
  if (!m_thread.joinable()) return;
  if (m_thread_pid == getpid()) {
    give_back_slot();
  } else {
    keep_reachable(new std::thread(std::move(m_thread)));
  }
}

Status QVPIdleFlusher::start(HelperList helpers, std::function<bool()> written,
                             const std::atomic<uint64_t>* activity, ReadHeld read_held) {
  stop();
  m_helpers = std::move(helpers);
  m_written = std::move(written);
  m_read_held = std::move(read_held);
  m_activity = activity;
  m_activity_at_start = activity != nullptr ? activity->load(std::memory_order_relaxed) : 0;
  m_seen.assign(m_helpers.size(), Seen());
  m_stop.store(false);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }
  // Requests made from the join on are the thread's to answer: they stay
  // pending in the slot until it does. A slot kept through a stop keeps
  // what is pending in it.
  if (m_slot < 0) m_slot = follower_join();
  std::atomic<uint32_t>* slot_bell = follower_bell(m_slot);
  m_bell = slot_bell != nullptr ? slot_bell : &m_own_bell;
  m_thread_pid = getpid();
  try {
    m_thread = start_profiler_thread(&QVPIdleFlusher::loop, this);
  } catch (const std::system_error& e) {
    m_helpers.clear();
    give_back_slot();
    return Status(error::FAILURE, std::string("Couldn't start the idle flush thread: ") + e.what());
  }
  // Returns once the thread runs: its start-up (which allocates) is over
  // before the caller goes on, and may fork. The wait is bounded, as the
  // writer's is: a thread the system is slow to run (or a runtime that
  // stalls thread start-up in a forked child) never holds up the caller,
  // which is often a fork's child handler; the thread then starts later.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait_for(lock, kStartWait, [this] { return m_running; });
  return Status::OK();
}

void QVPIdleFlusher::stop() {
  if (!m_thread.joinable()) return;
  m_stop.store(true);
  bell_ring(m_bell);
  m_thread.join();
  // No producer rings this flusher's bell once it is gone.
  for (const auto& helper : m_helpers) helper->stop_ringing();
  m_helpers.clear();
}

void QVPIdleFlusher::give_back_slot() {
  stop();
  follower_leave(m_slot);
  m_slot = -1;
  m_bell = &m_own_bell;
}

void QVPIdleFlusher::forget_in_child() {
  if (m_thread.joinable()) keep_reachable(new std::thread(std::move(m_thread)));
  // Moving the list takes its pointers and touches no handle's count.
  if (!m_helpers.empty()) keep_reachable(new HelperList(std::move(m_helpers)));
  m_helpers = HelperList();
  // The slot is the parent's.
  m_slot = -1;
  m_bell = &m_own_bell;
  renew_in_child(m_mutex);
  renew_in_child(m_wake);
  m_stop.store(false);
  m_running = false;
}

void QVPIdleFlusher::loop() {
  OwnThreadMark own_thread;
  pthread_setname_np(pthread_self(), "qvp-idleflush");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
  }
  m_wake.notify_all();
  bool armed = m_activity == nullptr;
  while (!m_stop.load()) {
    // Read before anything is looked at: a ring from here on ends the sleep.
    const uint32_t rung = m_bell->load();
    uint32_t request = 0;
    if (follower_request_pending(m_slot, &request)) {
      answer_request(request);
      continue;
    }
    if (!armed) {
      armed = m_activity->load(std::memory_order_acquire) != m_activity_at_start;
    }
    std::chrono::nanoseconds sleep = kBellForever;
    if (armed) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < m_helpers.size(); ++i) {
        if (look_at(i, now)) sleep = m_poll;
      }
    }
    // Nothing to look at again: sleep until the next record. Before the
    // first annotation, records that are held (CPU samples) are not handed
    // over, and the next record (the first annotation's, or more of the
    // collectors') rings all the same. Once armed, records added since the
    // look are looked at after the poll interval.
    if (sleep == kBellForever && !ring_on_next_records() && armed) sleep = m_poll;
    bell_wait(m_bell, rung, sleep);
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

bool QVPIdleFlusher::ring_on_next_records() {
  bool all_empty = true;
  for (const auto& helper : m_helpers) all_empty = helper->ring_on_next_record(m_bell) && all_empty;
  return all_empty;
}

void QVPIdleFlusher::answer_request(uint32_t number) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  // Records still in the collectors' sources go into the helpers first.
  if (m_read_held) m_read_held(deadline);
  for (size_t i = 0; i < m_helpers.size(); ++i) {
    if (m_helpers[i]->hand_over_if(m_helpers[i]->current_fill(), true)) {
      m_handed_over.fetch_add(1, std::memory_order_relaxed);
    }
    m_seen[i] = Seen();
  }
  // A buffer reaches the writer when the last record in it is complete; a
  // writer that cannot keep up makes the answer late, not wrong.
  bool written = m_written();
  while (!written && !m_stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    written = m_written();
  }
  // Stopped first: the stop's writer writes what was handed over, and the
  // slot given back after it answers the asker.
  if (!written && m_stop.load()) return;
  follower_answer(m_slot, number);
}

bool QVPIdleFlusher::look_at(size_t i, std::chrono::steady_clock::time_point now) {
  QVPBufferRecordHelper& helper = *m_helpers[i];
  Seen& seen = m_seen[i];
  const QVPBufferRecordHelper::Fill fill = helper.current_fill();
  if (fill.bytes == 0) {
    seen = Seen();
    return false;
  }
  if (fill.buffer != seen.fill.buffer || seen.fill.bytes == 0) {
    seen.fill = fill;
    seen.since = now;
    return true;
  }
  const bool idle = fill.bytes == seen.fill.bytes;
  const bool aged = now - seen.since >= m_max_age;
  if (!idle && !aged) {
    seen.fill.bytes = fill.bytes;
    return true;
  }
  if (helper.hand_over_if(fill, !idle)) {
    m_handed_over.fetch_add(1, std::memory_order_relaxed);
    seen = Seen();
    return false;
  }
  seen.fill = fill;  // records were added meanwhile: looked at again next time
  return true;
}

}  // namespace qvprofiler
