#include "qvprof/cpu/perf_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/ownfds.h"

namespace qvprofiler {

PerfWorker::PerfWorker(Processor processor, std::vector<PerfConfFD> fds,
                       std::shared_ptr<QVPBufferRecordHelper> rh,
                       std::shared_ptr<std::atomic<bool>> sw, PerfSys* sys)
    : m_processor(std::move(processor)),
      m_fds(std::move(fds)),
      m_rh(std::move(rh)),
      m_switch(std::move(sw)),
      m_shared(std::make_shared<WorkerShared>()),
      m_sys(sys) {}

PerfWorker::~PerfWorker() {
  // Never leave a joinable thread behind (its destruction would terminate
  // the process).
  if (m_thread && m_thread->joinable()) {
    signal_stop();
    m_thread->join();
  }
  if (m_shared && m_shared->wake_fd >= 0) {
    close_own_fd(m_shared->wake_fd);
    m_shared->wake_fd = -1;
  }
}

Status PerfWorker::run() {
  if (m_thread) {
    LOG(ERROR) << "Worker is already active!";
    return Status(error::FAILED_PRECONDITION, "Worker thread is already running!");
  }
  m_switch->store(true);
  if (m_shared->wake_fd < 0) {
    m_shared->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    note_own_fd(m_shared->wake_fd);
  }
  std::shared_ptr<WorkerShared> shared = m_shared;
  std::vector<PerfConfFD> fds = m_fds;
  QVPBufferRecordHelper* rh = m_rh.get();
  std::atomic<bool>* sw = m_switch.get();
  Processor processor = m_processor;
  std::string why;
  if (!m_sys->StartThread(
          [processor, fds, rh, sw, shared]() mutable { processor(fds, rh, sw, shared.get()); },
          &m_thread, &why)) {
    m_thread.reset();
    LOG(ERROR) << "Cannot start a perf worker thread: " << why;
    return Status(error::FAILURE, "Cannot start a perf worker thread: " + why);
  }
  return Status::OK();
}

Status PerfWorker::wait_ready() {
  std::unique_lock<std::mutex> lock(m_shared->mu);
  m_shared->cv.wait(lock, [this] { return m_shared->ready; });
  return m_shared->setup;
}

void PerfWorker::signal_stop() {
  m_switch->store(false);
  if (m_shared->wake_fd >= 0) {
    const uint64_t one = 1;
    if (write(m_shared->wake_fd, &one, sizeof(one)) < 0) {
      // The counter is full or the descriptor gone: the 100 ms wait ends anyway.
    }
  }
}

Status PerfWorker::stop() {
  if (!m_thread) {
    LOG(ERROR) << "Worker is not running!";
    return Status(error::FAILED_PRECONDITION, "Worker thread is not running!");
  }
  signal_stop();
  if (m_thread->joinable()) m_thread->join();
  return Status::OK();
}

Status PerfWorker::flush() { return m_rh->flush(); }

uint64_t PerfWorker::request_read() {
  // Only the pointer is read: a stop on another thread joins the thread
  // object but never resets it.
  if (!m_thread) return 0;
  // Counted before the wake-up: the thread reads the counter after it has
  // read the descriptor, so it sees this request at the latest on the wake
  // this write causes.
  const uint64_t number = m_shared->reads_requested.fetch_add(1) + 1;
  if (m_shared->wake_fd >= 0) {
    const uint64_t one = 1;
    if (write(m_shared->wake_fd, &one, sizeof(one)) < 0) {
      // The counter is full: the thread is woken already. Without the
      // descriptor the thread answers after its 100 ms wait.
    }
  }
  return number;
}

bool PerfWorker::wait_read(uint64_t number, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (m_shared->reads_answered.load(std::memory_order_acquire) >= number) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint64_t PerfWorker::last_read_request() const { return m_shared->reads_requested.load(); }

Status PerfWorker::failure() const {
  std::lock_guard<std::mutex> lock(m_shared->mu);
  if (m_shared->ready && !m_shared->setup.ok()) return m_shared->setup;
  return m_shared->failure;
}

void PerfWorker::forget_in_child() {
  // The thread exists only in the parent: its object is let go without
  // join or detach, and never destroyed.
  if (m_thread) (void)m_thread.release();
  const int ep = m_shared->ep_fd.exchange(-1);
  if (ep >= 0) close_own_fd(ep);
  if (m_shared->wake_fd >= 0) {
    close_own_fd(m_shared->wake_fd);
    m_shared->wake_fd = -1;
  }
  // The thread's copy of the shared state is never released, so the state
  // outlives this worker object.
}

}  // namespace qvprofiler
