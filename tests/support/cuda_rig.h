// Helpers of the tests that drive the GPU collector directly, against the
// fake CUPTI library: a collector on a record helper of its own, the CUPTI
// control calls the fake logged, and the ERROR lines of captured standard
// error. Only built with the CUDA toolkit (QVPROF_HAVE_CUDA); a test
// program using them includes tests/fake_cupti/fake_cupti.h itself, which
// is what links it with the fake.
#pragma once

#ifdef QVPROF_HAVE_CUDA

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpqueue.h"
#include "tests/support/gpu_records.h"

namespace qvprof_test {

// Record buffers, a helper on them and the collector on the helper.
struct Rig {
  explicit Rig(const qvprofiler::QVPCudaOptions& options = qvprofiler::QVPCudaOptions())
      : fill(8, 1 << 20),
        h(std::make_shared<qvprofiler::QVPBufferRecordHelper>(&fill, &write)),
        c(std::make_unique<qvprofiler::QVPCudaCollector>("CUDACollector", h, options)) {}
  std::vector<qvprofiler::TraceRecord> take() { return TakeRecords(h.get(), &fill, &write); }
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> fill;
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> write;
  std::shared_ptr<qvprofiler::QVPBufferRecordHelper> h;
  std::unique_ptr<qvprofiler::QVPCudaCollector> c;
};

// The CUPTI control calls (not timestamps, record walks or result texts) of
// this process since log entry `from`, as op codes.
std::vector<int> ControlOps(uint64_t from = 0);

// The messages of the ERROR lines in captured standard error (up to a
// "Stalled" report, if any).
std::vector<std::string> ErrorLines(const std::string& err);

}  // namespace qvprof_test

#endif  // QVPROF_HAVE_CUDA
