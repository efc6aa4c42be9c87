#include "qvprof/cpu/qvpperfcollector.h"

#include "qvprof/utils/logging.h"

namespace qvprofiler {

QVPPerfCollector::QVPPerfCollector(const std::string& name, QVPQueue<QVPBuffer>* to_fill,
                                   QVPQueue<QVPBuffer>* to_write, PerfSys* sys)
    : QVPDataCollectorBase(name, to_fill, to_write),
      m_handler(new QVPPerfHandler(to_fill, to_write, sys)) {}

QVPPerfCollector::QVPPerfCollector(const std::string& name,
                                   std::shared_ptr<QVPBufferRecordHelper> helper, PerfSys* sys)
    : QVPDataCollectorBase(name, helper), m_handler(new QVPPerfHandler(helper, sys)) {}

// The handler's destructor stops a running capture.
QVPPerfCollector::~QVPPerfCollector() = default;

Status QVPPerfCollector::start_profiling() {
  if (m_handler->sampled_by_inherited_events()) {
    // A forked child that inherited its parent's events: they sample this
    // process into the parent's trace already, at every start of its own
    // too. A capture of its own would take every sample a second time.
    LOG(INFO) << m_name
              << ": InheritEvents is on; this process is sampled into its parent's trace";
    return Status::OK();
  }
  return m_handler->start();
}

Status QVPPerfCollector::stop_profiling() {
  if (!m_handler->capturing()) {
    m_handler->clear_capture_forgotten();
    return Status::OK();
  }
  Status s = m_handler->stop();
  // Nothing left to flush (no CPU record since the last flush, or the
  // shared helper was flushed by another producer) is no failure.
  if (!s.ok() && s.code() != error::END_OF_DATA) return s;
  return Status::OK();
}

Status QVPPerfCollector::suspend_profiling() {
  LOG(WARNING) << m_name << " Suspend not implemented";
  return Status::OK();
}

Status QVPPerfCollector::resume_profiling() {
  if (m_handler->capture_forgotten() && !m_handler->capturing()) {
    // A child following its parent's fork: the parent's capture was
    // forgotten, and the child samples itself from here on, unless the
    // parent's inherited events sample it already (see start_profiling).
    return start_profiling();
  }
  LOG(WARNING) << m_name << " Resume not implemented";
  return Status::OK();
}

Status QVPPerfCollector::configure(const ConfigMap& configuration) {
  return m_handler->configure(configuration);
}

Status QVPPerfCollector::read_held_records(std::chrono::steady_clock::time_point deadline) {
  return m_handler->read_held_records(deadline);
}

std::vector<std::shared_ptr<QVPBufferRecordHelper>> QVPPerfCollector::record_helpers() const {
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> out;
  if (m_helper) out.push_back(m_helper);
  for (auto& h : m_handler->own_helpers()) out.push_back(std::move(h));
  return out;
}

uint32_t QVPPerfCollector::own_helper_count() const { return m_handler->own_helper_count(); }

void QVPPerfCollector::after_fork_in_child() { m_handler->after_fork_in_child(); }

}  // namespace qvprofiler
