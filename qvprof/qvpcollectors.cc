/*
 * Builds the profiler's CPU and GPU collectors, constructing each either on a shared record helper
 * or on the fill and write queues, depending on which the placement carries. create_collector
 * first checks a process-wide test factory and uses the built-in switch only while that factory is
 * empty. In builds without CUDA, the GPU kind yields a collector whose start logs the
 * missing-CUPTI line and whose other calls succeed without doing anything.
 */
#include "qvprof/qvpcollectors.h"

#include <utility>

#include "qvprof/cpu/qvpperfcollector.h"
#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/logging.h"
#ifdef QVPROF_HAVE_CUDA
#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcuptiapi.h"
#endif

namespace qvprofiler {

const char kGpuNotRecorded[] = "GPU activity is not recorded: ";
const char kNoCuptiLibrary[] =
    "the CUPTI library (libcupti.so.13 or libcupti.so) cannot be loaded";

namespace {

#ifndef QVPROF_HAVE_CUDA
// Built without the CUDA toolkit: every start logs what a start without the
// CUPTI library logs, and nothing else happens.
class QVPNoCudaCollector : public QVPDataCollectorBase {
 public:
  QVPNoCudaCollector(const std::string& name, const CollectorPlacement& where)
      : QVPDataCollectorBase(name, where.helper) {
    // The queues are taken only when no helper is given, the same choice the built-in collectors
    // make.
    if (!m_helper) {
      m_fill = where.to_fill;
      m_write = where.to_write;
    }
  }
  Status start_profiling() override {
    LOG(ERROR) << kGpuNotRecorded << kNoCuptiLibrary;
    // Returning OK lets the profiler start without GPU capture instead of failing.
    return Status::OK();
  }
  Status stop_profiling() override { return Status::OK(); }
  Status suspend_profiling() override { return Status::OK(); }
  Status resume_profiling() override { return Status::OK(); }
  Status configure(const ConfigMap&) override { return Status::OK(); }
};
#endif
std::atomic<CollectorFactory*> g_test_factory{nullptr};
CollectorFactory& test_factory() {
  // The factory is allocated on its first use and is not deleted here.
  return *made_on_first_use(g_test_factory, [] { return new CollectorFactory(); });
}

// Each built-in collector adds its line here.
QVPDataCollectorBase* create_builtin(CollectorKind kind, const std::string& name,
                                     const CollectorPlacement& where) {
  switch (kind) {
    case CollectorKind::PERF:
      if (where.helper) return new QVPPerfCollector(name, where.helper);
      return new QVPPerfCollector(name, where.to_fill, where.to_write);
    case CollectorKind::CUDA:
#ifdef QVPROF_HAVE_CUDA
      if (where.helper) return new QVPCudaCollector(name, where.helper);
      return new QVPCudaCollector(name, where.to_fill, where.to_write);
#else
      return new QVPNoCudaCollector(name, where);
#endif
  }
  // Reached only for a value outside the enum's listed kinds.
  return nullptr;
}
}  // namespace

QVPDataCollectorBase* create_collector(CollectorKind kind, const std::string& name,
                                       const CollectorPlacement& where) {
  // An empty std::function tests false, so setting an empty factory restores the built-in path.
  if (test_factory()) return test_factory()(kind, name, where);
  return create_builtin(kind, name, where);
}

void set_collector_factory_for_testing(CollectorFactory factory) {
  test_factory() = std::move(factory);
}

}  // namespace qvprofiler
