/*
 * Runs queued buffer jobs one at a time on a single detached worker thread, which the first queued
 * job starts. Jobs go into a deque under own_mu. The worker takes them in order and drops the lock
 * while it runs each one, so queueing never waits for a running job. WaitOwnIdle waits for an
 * empty queue with own_busy clear, and the worker notifies own_cv after each job.
 */
#include "tests/fake_cupti/fake_cupti_own_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/fake_cupti/fake_cupti_buffers.h"
#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_state.h"

namespace fake_cupti {
namespace {

void OwnThreadMain() {
  State& s = S();
  // Stored before the first job runs. fake_cupti_own_thread_tid reads 0 until the thread has
  // started.
  s.own_tid.store(Tid());
  std::unique_lock<std::mutex> lock(s.own_mu);
  for (;;) {
    s.own_cv.wait(lock, [&] { return !s.jobs.empty(); });
    Job job = s.jobs.front();
    s.jobs.pop_front();
    // Set before unlocking, so WaitOwnIdle cannot mistake the now-empty queue for idle while the
    // popped job runs.
    s.own_busy = true;
    lock.unlock();
    if (job.request) {
      RequestBuffer(job.flags);
    } else {
      CompleteBuffer(job.buffer, false, false, 0);
    }
    lock.lock();
    s.own_busy = false;
    s.own_cv.notify_all();
  }
}

void QueueJob(const Job& job) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.own_mu);
  s.jobs.push_back(job);
  if (!s.own_started) {
    s.own_started = true;
    // own_started ensures that at most one worker is started. A forked child clears it, so its
    // first job starts a new worker.
    std::thread(OwnThreadMain).detach();
  }
  s.own_cv.notify_all();
}

}  // namespace

bool WaitOwnIdle(uint32_t timeout_ms) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.own_mu);
  return s.own_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return s.jobs.empty() && !s.own_busy; });
}

}  // namespace fake_cupti

using fake_cupti::S;

extern "C" {

void fake_cupti_request_buffers_async(uint32_t count, uint32_t flags) {
  // A count of 0 queues nothing and does not start the thread.
  for (uint32_t i = 0; i < count; ++i) fake_cupti::QueueJob(fake_cupti::Job{true, flags, nullptr});
}

void fake_cupti_complete_buffer_async(uint8_t* buffer) {
  fake_cupti::QueueJob(fake_cupti::Job{false, 0, buffer});
}

int fake_cupti_own_thread_wait_idle(uint32_t timeout_ms) {
  return fake_cupti::WaitOwnIdle(timeout_ms) ? 1 : 0;
}

int32_t fake_cupti_own_thread_tid(void) { return S().own_tid.load(); }

}  // extern "C"
