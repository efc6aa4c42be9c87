// The collector interface through which the profiler drives its data
// collectors, and the configuration maps that travel through the system.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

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
