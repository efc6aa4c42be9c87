// Writes annotation records: begin/end ranges, markers, and one clock-offset
// record per annotator. All of them go through a record helper into the same
// buffers as every other record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

class QVPAnnotator {
 public:
  // On a record helper shared with other producers.
  QVPAnnotator(const std::string& name, std::shared_ptr<QVPBufferRecordHelper> helper,
               Env* env = Env::Default());
  // On the two queues, with a helper of its own.
  QVPAnnotator(const std::string& name, QVPQueue<QVPBuffer>* to_fill, QVPQueue<QVPBuffer>* to_write,
               Env* env = Env::Default());
  ~QVPAnnotator() = default;

  QVPAnnotator(const QVPAnnotator&) = delete;
  QVPAnnotator& operator=(const QVPAnnotator&) = delete;

  // Writes a BEGIN record and returns its correlation id. A text too long
  // for one record is cut to the longest text that fits (one WARNING per
  // process).
  uint64_t annotate_begin(const char* tag, uint64_t tag_len);
  uint64_t annotate_begin(const std::string& tag) { return annotate_begin(tag.data(), tag.size()); }
  // Writes the END record of corr_id.
  void annotate_end(uint64_t corr_id);
  // Writes a MARKER record (correlation 0; consumes no id).
  void annotate_marker(const char* tag, uint64_t tag_len);

  // Hands the partly filled current buffer towards the write queue;
  // END_OF_DATA "Buffer is Empty" when it holds nothing.
  Status flush();

  const std::string& name() const { return m_name; }
  const std::shared_ptr<QVPBufferRecordHelper>& helper() const { return m_helper; }
  // The longest annotation text a record can carry with this helper's
  // buffers (-1 when not even an empty text fits).
  int64_t max_text_len() const { return m_max_text_len; }

  // The process-wide correlation counter; the first id is 0.
  static std::atomic<uint64_t>& counter();
  // Forgets the cached process and thread ids (in a forked child).
  static void refresh_ids_after_fork();

 private:
  void generate_offset_record();
  uint64_t write_text_record(annotations::Types type, const char* tag, uint64_t tag_len);
  uint64_t fit_text(uint64_t tag_len) const;
  void init_limits();

  std::string m_name;
  QVPQueue<QVPBuffer>* m_to_fill = nullptr;
  QVPQueue<QVPBuffer>* m_to_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> m_helper;
  Env* m_env;
  int64_t m_max_text_len = -1;
};

}  // namespace qvprofiler
