#include "qvprof/qvpcollectors.h"

#include <utility>

#include "qvprof/cpu/qvpperfcollector.h"

namespace qvprofiler {

namespace {
CollectorFactory& test_factory() {
  static CollectorFactory f;
  return f;
}

// Each built-in collector adds its line here.
QVPDataCollectorBase* create_builtin(CollectorKind kind, const std::string& name,
                                     const CollectorPlacement& where) {
  switch (kind) {
    case CollectorKind::PERF:
      if (where.helper) return new QVPPerfCollector(name, where.helper);
      return new QVPPerfCollector(name, where.to_fill, where.to_write);
    case CollectorKind::CUDA:
      return nullptr;
  }
  return nullptr;
}
}  // namespace

QVPDataCollectorBase* create_collector(CollectorKind kind, const std::string& name,
                                       const CollectorPlacement& where) {
  if (test_factory()) return test_factory()(kind, name, where);
  return create_builtin(kind, name, where);
}

void set_collector_factory_for_testing(CollectorFactory factory) {
  test_factory() = std::move(factory);
}

}  // namespace qvprofiler
