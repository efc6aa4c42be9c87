// The CPU collector as the profiler core sees it: a data collector whose
// operations forward to one perf handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/qvpperfhandler.h"
#include "qvprof/qvpregistry.h"

namespace qvprofiler {

class QVPPerfCollector : public QVPDataCollectorBase {
 public:
  QVPPerfCollector(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                   QVPQueue<QVPBuffer>* to_write, PerfSys* sys = PerfSys::Default());
  QVPPerfCollector(const std::string& name, std::shared_ptr<QVPBufferRecordHelper> helper,
                   PerfSys* sys = PerfSys::Default());
  ~QVPPerfCollector() override;

  // In a process sampled through the events it inherited from its
  // parent's capture, opens nothing (the parent's capture samples it).
  Status start_profiling() override;
  // OK without a capture (a second stop, or a stop in a child that forgot
  // its parent's capture), and when the final flush finds nothing to hand
  // on.
  Status stop_profiling() override;
  // Sampling goes on through suspend and resume: both only warn. In a
  // forked child whose parent was capturing, resume starts the child's own
  // capture as start_profiling does.
  Status suspend_profiling() override;
  Status resume_profiling() override;
  Status configure(const ConfigMap& configuration) override;
  // Has the workers read the kernel's rings into the record helpers now
  // (QVPPerfHandler::read_held_records). OK at once without a capture.
  Status read_held_records(std::chrono::steady_clock::time_point deadline) override;

  std::vector<std::shared_ptr<QVPBufferRecordHelper>> record_helpers() const override;
  uint32_t own_helper_count() const override;
  void after_fork_in_child() override;

  QVPPerfHandler* handler() const { return m_handler.get(); }

 private:
  std::unique_ptr<QVPPerfHandler> m_handler;
};

}  // namespace qvprofiler
