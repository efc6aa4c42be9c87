/*
 * Starts, runs and ends the GPU collector's buffer rotator and time limiter threads. Every thread
 * comes from start_thread, which tests can make refuse a creation, and the _locked members start
 * or end one while the caller holds m_lock. The rotator is governed by rotator_switch and the
 * limiter by a switch of its own, shared with it. Ending either one means setting its switch,
 * waking it, then joining it; the limiter is joined by whoever takes it through
 * take_time_limiter_locked.
 */
#include "qvprof/cuda/qvpcudathreads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "qvprof/cuda/qvpactivitypool.h"
#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudarecords.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownthreads.h"
#include "qvprof/utils/threads.h"

namespace qvprofiler {

namespace {

// Countdown set by fail_thread_start_for_testing: with n > 0 the n-th start from now throws, and
// starts after it succeed again.
std::atomic<int> g_fail_thread_starts{0};

std::unique_ptr<std::thread> start_thread(std::function<void()> body) {
  // Decrements the countdown atomically, and a failed exchange reloads n. Example: store(2), then
  // the first call takes 2 to 1 and starts a thread, the second takes 1 to 0 and throws, and later
  // calls see 0.
  int n = g_fail_thread_starts.load();
  while (n > 0 && !g_fail_thread_starts.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
  // The profiler's threads carry the "qvp" prefix, so the core can tell
  // them from the application's.
  return std::make_unique<std::thread>(start_profiler_thread([body = std::move(body)] {
    OwnThreadMark own_thread;
    pthread_setname_np(pthread_self(), "qvp-cuda");
    body();
  }));
}

}  // namespace

Status thread_failure(const char* what, const std::exception& e) {
  return Status(error::INSUFFICIENT_RESOURCES,
                std::string("Could not start the GPU ") + what + " thread: " + e.what());
}

void QVPCudaCollector::fail_thread_start_for_testing(int n) { g_fail_thread_starts.store(n); }

void QVPCudaCollector::start_buffer_rotator_locked() {
  if (m_buffer_rotator != nullptr) {
    LOG(WARNING) << "Buffer rotator is already active! Returning same rotator";
    return;
  }
  // Switched on before the thread exists so rotate's loop does not end at once; a refused creation
  // switches it back off before the error is rethrown.
  rotator_switch.store(true);
  try {
    m_buffer_rotator = start_thread([this] { rotator_body(); });
  } catch (...) {
    rotator_switch.store(false);
    throw;
  }
}

void QVPCudaCollector::rotator_body() {
  try {
    rotate();
  } catch (const std::exception& e) {
    // Nothing may end the process from here; what is queued waits for the
    // stop, which converts it.
    LOG(ERROR) << m_name << ": the buffer rotator ended: " << e.what();
  }
}

void QVPCudaCollector::rotate() {
  const CuptiApi* api = m_api;
  ActivityQueue* parse = m_to_parse.get();
  ActivityQueue* send = m_to_send.get();
  while (rotator_switch.load()) {
    QVPCuptiActivityBuffer* b = nullptr;
    // The wait lasts at most 1 ms, so a switch turned off without a wake is still noticed within a
    // millisecond.
    parse->pop_wait(&b, std::chrono::milliseconds(1));
    if (b != nullptr) convert_buffer(api, send, b);
  }
  // The drain converts the buffers queued when it began: under steady GPU
  // load the queue never stays empty.
  for (size_t n = parse->size(); n > 0; --n) {
    QVPCuptiActivityBuffer* b = nullptr;
    parse->pop(&b);
    if (b == nullptr) break;
    convert_buffer(api, send, b);
  }
}

void QVPCudaCollector::stop_rotator_locked() {
  // The switch goes off even when there is no thread; the wake lets a waiting pop_wait return
  // early, and the join waits for the drain.
  rotator_switch.store(false);
  if (m_buffer_rotator == nullptr) return;
  m_to_parse->wake_waiters();
  m_buffer_rotator->join();
  m_buffer_rotator.reset();
}

std::unique_ptr<std::thread> QVPCudaCollector::take_time_limiter_locked() {
  {
    std::lock_guard<std::mutex> lk(m_time_limiter_mutex);
    // The switch and the notify happen under m_time_limiter_mutex, which the limiter holds between
    // checking the switch and waiting, so the notify cannot fall between the two. The thread,
    // possibly null, is returned for the caller to join.
    if (m_limit_switch) m_limit_switch->store(true);
    m_cv.notify_all();
  }
  m_limit_switch.reset();
  return std::move(m_time_limiter);
}

void QVPCudaCollector::start_time_limiter_locked() {
  // Each limiter gets its own switch shared with its thread, so a switch set for an old limiter
  // stays set for it after m_limit_switch is replaced; the deadline is captured by value.
  auto sw = std::make_shared<std::atomic<bool>>(false);
  const int64_t deadline = m_deadline;
  m_time_limiter = start_thread([this, deadline, sw] { limiter_body(deadline, sw); });
  m_limit_switch = sw;
}

void QVPCudaCollector::limiter_body(int64_t deadline,
                                   std::shared_ptr<std::atomic<bool>> limit_switch) {
  std::unique_lock<std::mutex> lk(m_time_limiter_mutex);
  while (!limit_switch->load()) {
    const int64_t now = static_cast<int64_t>(m_env->NowWallNanos());
    if (now < deadline) {
      // At most a second at a time, so that a wall clock set forward is
      // noticed.
      const int64_t wait = std::min<int64_t>(deadline - now, 1000000000);
      m_cv.wait_for(lk, std::chrono::nanoseconds(wait));
      continue;
    }
    // A try_lock, because take_time_limiter_locked runs under m_lock and locks
    // m_time_limiter_mutex, which this thread holds here; a blocking lock would deadlock with it.
    if (m_lock.try_lock()) {
      std::lock_guard<std::mutex> g(m_lock, std::adopt_lock);
      // A switch set while m_lock was held elsewhere means this limiter was taken, so it returns
      // without stopping.
      if (limit_switch->load()) return;
      // Released before stop_locked, so the stop runs holding m_lock alone.
      lk.unlock();
      VLOG(1) << "Cuda capture time limit reached. Stopping capture";
      m_limit_reached = true;
      try {
        stop_locked();
      } catch (const std::exception& e) {
        LOG(ERROR) << m_name << ": stopping at the capture limit failed: " << e.what();
      }
      return;
    }
    // The lock's holder may be about to set the switch and join us.
    m_cv.wait_for(lk, std::chrono::milliseconds(1));
  }
}

bool QVPCudaCollector::has_time_limiter() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_time_limiter != nullptr;
}

// Notifying under the mutex means a limiter between its switch check and its wait cannot miss the
// wake; the woken limiter reads the clock again against its deadline.
void QVPCudaCollector::wake_time_limiter() {
  std::lock_guard<std::mutex> lock(m_time_limiter_mutex);
  m_cv.notify_all();
}

}  // namespace qvprofiler
