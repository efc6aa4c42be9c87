#include "tests/support/gpu_records.h"

#include <cstring>

namespace qvprof_test {

using namespace qvprofiler;

std::vector<TraceRecord> TakeRecords(QVPBufferRecordHelper* h, QVPQueue<QVPBuffer>* fill,
                                     QVPQueue<QVPBuffer>* write) {
  if (h != nullptr) h->flush();
  std::vector<TraceRecord> out;
  QVPBuffer* b = nullptr;
  for (write->pop(&b); b != nullptr; write->pop(&b)) {
    QVPBucketReader reader(b->record_buffer, b->num_bytes);
    QVPRecordReader rec;
    while (reader.next(&rec)) {
      TraceRecord t;
      t.timestamp = rec.timestamp();
      t.event_word = rec.event_word();
      t.hw_type = rec.hw_type();
      t.device_id = rec.device_id();
      t.event_type = rec.event_type();
      t.pid = rec.pid();
      t.tid = rec.tid();
      for (size_t i = 0; i < rec.call_chain_size(); ++i) t.call_chain.push_back(rec.call_chain(i));
      t.payload.assign(rec.payload(), rec.payload_size());
      out.push_back(std::move(t));
    }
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
  if (r.payload.size() <= 8) return std::string();
  const char* s = r.payload.data() + 8;
  return std::string(s, strnlen(s, r.payload.size() - 8));
}

}  // namespace qvprof_test
