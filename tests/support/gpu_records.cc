/*
 * Reads back what a record helper produced for GPU tests. TakeRecords drains the write queue into
 * TraceRecord copies and recycles each buffer, and WithWord and NameOf pick records and kernel
 * names out of that list.
 */
#include "tests/support/gpu_records.h"

#include <cstring>

namespace qvprof_test {

using namespace qvprofiler;

std::vector<TraceRecord> TakeRecords(QVPBufferRecordHelper* h, QVPQueue<QVPBuffer>* fill,
                                     QVPQueue<QVPBuffer>* write) {
  // Flushing first moves the partly filled buffer to `write`, so records still being filled are
  // read as well.
  if (h != nullptr) h->flush();
  std::vector<TraceRecord> out;
  QVPBuffer* b = nullptr;
  for (write->pop(&b); b != nullptr; write->pop(&b)) {
    QVPBucketReader reader(b->record_buffer, b->num_bytes);
    QVPRecordReader rec;
    while (reader.next(&rec)) out.push_back(to_trace_record(rec));
    b->num_bytes = 0;
    fill->push(b);
  }
  return out;
}

std::vector<TraceRecord> WithWord(const std::vector<TraceRecord>& all, uint32_t word) {
  std::vector<TraceRecord> out;
  for (const TraceRecord& r : all) {
    if (r.event_word == word) out.push_back(r);
  }
  return out;
}

std::string NameOf(const TraceRecord& r) {
  // The name starts after the first 8 payload bytes, and strnlen bounds it by the payload, so a
  // name without a NUL takes the rest of the payload.
  if (r.payload.size() <= 8) return std::string();
  const char* s = r.payload.data() + 8;
  return std::string(s, strnlen(s, r.payload.size() - 8));
}

}  // namespace qvprof_test
