#include "qvprof/qvpcollectors.h"

#include <utility>

namespace qvprofiler {

namespace {
CollectorFactory& test_factory() {
  static CollectorFactory f;
  return f;
}

// Each built-in collector adds its line here.
QVPDataCollectorBase* create_builtin(CollectorKind kind, const std::string& name,
                                     const CollectorPlacement& where) {
  (void)name;
  (void)where;
  switch (kind) {
    case CollectorKind::PERF:
      return nullptr;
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
