/*
 * Drives the idle-flush test pipeline: append writes fixed small records through the helper,
 * wait_written polls the write queue, and recycle and the destructor return buffers to the pool.
 */
#include "tests/support/record_pipeline.h"

namespace qvprof_test {

using qvprofiler::QVPBuffer;

RecordPipeline::~RecordPipeline() {
  // The helper goes first so that its last buffer reaches `write` before the drain, and every
  // buffer ends back in `fill`.
  helper.reset();
  QVPBuffer* b = nullptr;
  for (write.pop(&b); b != nullptr; write.pop(&b)) recycle(b);
}

bool RecordPipeline::append(int n) {
  for (int i = 0; i < n; ++i) {
    if (!helper->append_small_record(1, ::QVPRecordEventType{0, 0, 0}, 1, 1, 8,
                                     [](void*) {})) {
      return false;
    }
  }
  return true;
}

QVPBuffer* RecordPipeline::wait_written() {
  QVPBuffer* b = nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (b == nullptr && std::chrono::steady_clock::now() < until) {
    // Polls in 10 ms steps until a buffer comes or 20 s have passed.
    write.pop_wait(&b, std::chrono::milliseconds(10));
  }
  return b;
}

void RecordPipeline::recycle(QVPBuffer* b) {
  if (b == nullptr) return;
  // Zeroing num_bytes lets the buffer be filled from its start again.
  b->num_bytes = 0;
  fill.push(b);
}

}  // namespace qvprof_test
