// One worker thread of a perf capture, as the perf handler drives it: its
// start, the wait for its set-up, the stop notice, the join, and forgetting
// it in a forked child. What the thread does is the processor it is given
// (perf_capture_loop.h).
//
// Ownership: a worker owns its thread, its copy of the event descriptors'
// list (not the descriptors: they are the handler's), a share of its record
// helper and of its on/off switch, and the state it shares with its thread
// (WorkerShared), which the thread holds a share of too. It owns the
// wake-up descriptor (an eventfd, noted as the profiler's, utils/ownfds.h)
// and closes it when destroyed.
//
// Threads: every member is called by the thread that drives the capture
// (start, stop, the destructor) or, for forget_in_child, by a forked
// child's only thread; except the read requests (request_read, wait_read,
// last_read_request), which any thread may make, several at once and also
// while the driving thread stops the worker, but not while it starts,
// destroys or forgets it. The worker thread touches only its processor's
// arguments.
//
// Locks: WorkerShared::mu, a leaf lock held for a few instructions (the
// set-up report, the failure), and waited on only by wait_ready. No other
// lock is taken here: a read request is two counters and the wake-up
// descriptor, and its wait sleeps in small steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/status.h"

namespace qvprofiler {

class PerfWorker {
 public:
  // What a worker thread reports once its set-up is done or has failed.
  struct WorkerShared {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  // set-up finished (status in setup)
    Status setup;
    Status failure;  // what ended the thread after set-up, OK when nothing did
    // The thread's epoll descriptor, for a forked child to close its copy.
    std::atomic<int> ep_fd{-1};
    // Written by signal_stop to end the thread's wait at once, and by
    // request_read to have the thread read its rings now.
    int wake_fd = -1;
    // Read requests: how many were made, and the latest one the thread has
    // answered (it read every ring after the request was made; published
    // with release, so the records it appended are seen by whoever sees the
    // number). Once the thread has drained its rings for the last time it
    // publishes kAllReadsAnswered: a request made then, or later, waits for
    // nothing.
    std::atomic<uint64_t> reads_requested{0};
    std::atomic<uint64_t> reads_answered{0};
    static constexpr uint64_t kAllReadsAnswered = ~uint64_t{0};

    void report_setup(const Status& s) {
      {
        std::lock_guard<std::mutex> lock(mu);
        setup = s;
        ready = true;
      }
      cv.notify_all();
    }
    void set_failure(const Status& s) {
      std::lock_guard<std::mutex> lock(mu);
      failure = s;
    }
  };

  using Processor = std::function<void(std::vector<PerfConfFD>&, QVPBufferRecordHelper*,
                                       std::atomic<bool>*, WorkerShared*)>;
  PerfWorker(Processor processor, std::vector<PerfConfFD> fds,
             std::shared_ptr<QVPBufferRecordHelper> rh, std::shared_ptr<std::atomic<bool>> sw,
             PerfSys* sys);
  // Stops and joins a thread still running (never leaves a joinable one),
  // then closes the wake-up descriptor.
  ~PerfWorker();
  PerfWorker(PerfWorker&&) = default;
  PerfWorker& operator=(PerfWorker&&) = default;
  PerfWorker(const PerfWorker&) = delete;
  PerfWorker& operator=(const PerfWorker&) = delete;

  // Starts the thread. FAILURE when it cannot be created.
  Status run();
  // The result of the thread's set-up; waits for it.
  Status wait_ready();
  // Asks the thread to end (it disables its events and drains its rings).
  void signal_stop();
  // signal_stop, then joins the thread.
  Status stop();
  Status flush();
  // Asks the thread to read every ring into its record helper now, instead
  // of when epoll next reports a ring ready, and returns at once with the
  // request's number: 0 when the thread was never started (nothing to
  // wait for).
  uint64_t request_read();
  // Waits until request `number` (and every one before it) is answered,
  // sleeping in steps of a millisecond; false when `deadline` passed first.
  // True at once for number 0 and once the thread has ended.
  bool wait_read(uint64_t number, std::chrono::steady_clock::time_point deadline) const;
  // The number of the latest read request, whoever made it.
  uint64_t last_read_request() const;
  // The failure that ended the thread early (OK when none), after stop.
  Status failure() const;
  // In a forked child: forgets the thread (which does not exist here)
  // without joining, and closes the descriptor copies the worker owns.
  void forget_in_child();
  QVPBufferRecordHelper* helper() const { return m_rh.get(); }

 private:
  std::unique_ptr<std::thread> m_thread;
  Processor m_processor;
  std::vector<PerfConfFD> m_fds;
  std::shared_ptr<QVPBufferRecordHelper> m_rh;
  std::shared_ptr<std::atomic<bool>> m_switch;
  std::shared_ptr<WorkerShared> m_shared;
  PerfSys* m_sys;
};

}  // namespace qvprofiler
