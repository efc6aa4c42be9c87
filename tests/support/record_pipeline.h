// A small record pipeline for tests of the idle flush: a pool of four
// 4 KiB buffers, a write queue and one record helper over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "qvprof/io/qvpbufferrecordhelper.h"

namespace qvprof_test {

struct RecordPipeline {
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> fill{4, 4096};
  qvprofiler::QVPQueue<qvprofiler::QVPBuffer> write;
  std::shared_ptr<qvprofiler::QVPBufferRecordHelper> helper =
      std::make_shared<qvprofiler::QVPBufferRecordHelper>(&fill, &write);

  // The helper's last buffer goes to the write queue; every buffer ends in
  // the pool that owns it.
  ~RecordPipeline();

  // Appends n records of kRecordBytes each; false when one was refused.
  bool append(int n);
  // Waits (boundedly) for a buffer to reach the write queue; null when none
  // came within 20 s.
  qvprofiler::QVPBuffer* wait_written();
  // Gives a buffer taken from the write queue back to the pool.
  void recycle(qvprofiler::QVPBuffer* b);

  static constexpr uint32_t kRecordBytes = 32;  // header and 8 payload bytes
};

}  // namespace qvprof_test
