// The collector interface through which the profiler drives its data
// collectors, and the configuration maps that travel through the system.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

// Section name ("QVPROF", "CUDA", "PERF", ...) to that section's options.
using SectionedConfig = std::map<std::string, ConfigMap>;

// A data collector. It is built either on the two record-buffer queues (and
// then makes the record helpers it needs itself) or on a record helper shared
// with the annotator and the other collector, never on both.
class QVPDataCollectorBase {
 public:
  QVPDataCollectorBase(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                       QVPQueue<QVPBuffer>* to_write)
      : m_name(name), m_fill(to_fill), m_write(to_write) {}
  QVPDataCollectorBase(const std::string& name, std::shared_ptr<QVPBufferRecordHelper> helper)
      : m_name(name), m_helper(std::move(helper)) {}

  // The operations keep this slot order: destructor, start, stop, suspend,
  // resume, configure.
  virtual ~QVPDataCollectorBase() = default;
  virtual Status start_profiling() = 0;
  virtual Status stop_profiling() = 0;
  virtual Status suspend_profiling() = 0;
  virtual Status resume_profiling() = 0;
  virtual Status configure(const ConfigMap& configuration) = 0;

  // Operations below come after the six above in slot order.

  // Every record helper the collector appends through: the shared one it
  // was built on, and those it made itself. The core covers each with the
  // fork locks, the child reset, the dropped-record count and the quiet
  // switch of an idle child. A collector may create and destroy helpers at
  // start and stop; it returns shares of those that exist now, under a lock
  // of its own, so the list is safe to take from the forking thread.
  virtual std::vector<std::shared_ptr<QVPBufferRecordHelper>> record_helpers() const {
    if (!m_helper) return {};
    return {m_helper};
  }
  // How many record helpers of its own the collector may make at most with
  // the settings of its last successful configure (0 when it only writes
  // through the shared helper). The core refuses a pool that has fewer
  // buffers than all helpers plus one.
  virtual uint32_t own_helper_count() const { return 0; }
  // Called in a forked child, before the core decides between following the
  // fork and idling. The collector's threads do not exist here: it must not
  // join them, and must not touch the parent's kernel or driver state (no
  // ioctl, no munmap, no driver call); it forgets them. With fork-follow the
  // core may call start_profiling or resume_profiling afterwards.
  virtual void after_fork_in_child() {}
  // What the collector lost since its last start_profiling without a record
  // helper counting it as dropped: one text that names the count and the
  // cause, or empty when nothing was lost. The core asks after stopping the
  // collector and reports it with the dropped records.
  virtual std::string losses_since_start() const { return std::string(); }
  // Reads what the collector's sources hold outside its record helpers (for
  // the CPU collector: the kernel's ring buffers, which its workers read
  // only once they are half full or at the stop) into its record helpers,
  // and returns once that is done or the deadline has passed: then with a
  // non-OK status saying so (which worker did not answer in time). OK at
  // once when nothing is held, also without a capture. Called from a thread
  // of the profiler (a forked child's idle flush thread, before it hands
  // the helpers' buffers to the writer) only while the capture runs: never
  // at the same time as the collector's start, resume or stop (a suspend,
  // after which the core ends the idle flush, may run meanwhile).
  virtual Status read_held_records(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return Status::OK();
  }

  // Call orders a collector must accept (besides start/stop pairs):
  //  - stop_profiling while suspended (the core completes a suspended trace);
  //  - the undo of a failed transition: resume_profiling right after its own
  //    suspend_profiling succeeded, suspend_profiling right after its own
  //    resume_profiling succeeded, stop_profiling right after its own
  //    start_profiling succeeded;
  //  - stop_profiling after its own capture limit already ended it, and a
  //    second stop_profiling: both succeed without touching anything;
  //  - the destructor in any state, also in a forked child after
  //    after_fork_in_child (where stopping means forgetting).
  //
  // At process exit the core stops every collector (also when profiling is
  // not active), then waits for producer calls in flight, then deletes the
  // collectors. A callback that runs on a thread the collector does not own
  // (a driver callback) holds a QVPProducerScope (qvpcallguard.h) for its
  // whole run and returns at once when the scope says the profiler is gone.
  // Threads a collector starts name themselves with the prefix "qvp"
  // (pthread_setname_np): the core tells the profiler's threads from the
  // application's by it.

  QVPDataCollectorBase(const QVPDataCollectorBase&) = delete;
  QVPDataCollectorBase& operator=(const QVPDataCollectorBase&) = delete;

  const std::string& name() const { return m_name; }
  QVPQueue<QVPBuffer>* fill_queue() const { return m_fill; }
  QVPQueue<QVPBuffer>* write_queue() const { return m_write; }
  const std::shared_ptr<QVPBufferRecordHelper>& helper() const { return m_helper; }

 protected:
  const std::string m_name;
  QVPQueue<QVPBuffer>* m_fill = nullptr;
  QVPQueue<QVPBuffer>* m_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> m_helper;
};

}  // namespace qvprofiler
