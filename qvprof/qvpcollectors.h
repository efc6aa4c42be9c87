// The one place where the profiler creates its data collectors. A collector
// that is not built into this library is reported as absent (null), and the
// core then goes on without it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/qvpregistry.h"

namespace qvprofiler {

enum class CollectorKind { PERF, CUDA };

// The start of the log line of a GPU start that records nothing, and the
// reason given when CUPTI is absent: no library at run time, or no CUDA
// toolkit when the profiler was built. Both cases log the same line.
extern const char kGpuNotRecorded[];
extern const char kNoCuptiLibrary[];

// What a collector is built on: the shared record helper when there is one,
// else the two queues.
struct CollectorPlacement {
  QVPQueue<QVPBuffer>* to_fill = nullptr;
  QVPQueue<QVPBuffer>* to_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> helper;
};

// Creates the collector of `kind` under `name`, or returns null when that
// collector is not built in. May throw (allocation); the core catches it.
QVPDataCollectorBase* create_collector(CollectorKind kind, const std::string& name,
                                       const CollectorPlacement& where);

// Test seam: replaces create_collector's body until reset with an empty
// function.
using CollectorFactory = std::function<QVPDataCollectorBase*(
    CollectorKind, const std::string&, const CollectorPlacement&)>;
void set_collector_factory_for_testing(CollectorFactory factory);

}  // namespace qvprofiler
