// The bucket writer: compresses each record buffer into one bucket and
// appends it to a trace file, counting what it wrote and what it lost.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvpdeflate.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

struct QVPFileBucket;  // qvpfile.h

// Appends one compressed bucket per non-empty buffer to a trace file.
// Counters describe the buckets actually written: a bucket whose
// compression or write fails is not counted, and after a failed or short
// write the file is cut back to the end of the last complete bucket.
class QVPBucketWriter {
 public:
  // With expected_bytes, the compression state and the room for a bucket of
  // that many record bytes are made now, not with the first bucket.
  QVPBucketWriter(int file_handle, int compression_level, Env* env = Env::Default(),
                  size_t expected_bytes = 0);
  ~QVPBucketWriter();
  QVPBucketWriter(const QVPBucketWriter&) = delete;
  QVPBucketWriter& operator=(const QVPBucketWriter&) = delete;

  Status write_bucket(const QVPBuffer* buffer);
  // While no bucket is written for a while (an idle forked child): gives
  // back the pages of the compression state.
  void release_idle_pages() { m_deflater.release_idle_pages(); }

  uint32_t get_max_bucket_size() const { return m_max_bucket_size; }
  uint32_t get_max_compressed_size() const { return m_max_compressed_size; }
  uint64_t get_written_bytes() const { return m_written_bytes; }
  uint64_t get_uncompressed_bytes() const { return m_uncompressed_bytes; }
  uint64_t get_total_records_written() const { return m_total_records_written; }
  const std::unordered_set<uint64_t>& get_ip_list() const { return m_ip_list; }
  // Buckets (and their records) that could not be written to this file.
  uint64_t get_lost_buckets() const { return m_lost_buckets; }
  uint64_t get_lost_records() const { return m_lost_records; }
  // Why the first bucket was lost ("" when none was).
  const std::string& get_first_failure() const { return m_first_failure; }

 private:
  Status fail(const Status& why, uint64_t records);

  std::unordered_set<uint64_t> m_ip_list;
  int m_file_handle;
  int m_comp_level;
  uint32_t m_max_bucket_size = 0;
  uint32_t m_max_compressed_size = 0;
  uint64_t m_written_bytes = 0;
  uint64_t m_uncompressed_bytes = 0;
  uint64_t m_total_records_written = 0;
  QVPFileBucket* m_compressed_bucket = nullptr;
  uint32_t m_buffer_size = 0;
  QVPDeflater m_deflater;  // the zlib stream, made with the first bucket
  uint32_t m_io_wait = 0;
  uint32_t m_compression_wait = 0;
  Env* m_env;
  uint64_t m_lost_buckets = 0;
  uint64_t m_lost_records = 0;
  std::string m_first_failure;
  // Set when a partial bucket could not be cut away: every later bucket is
  // counted as lost instead of being appended behind it.
  bool m_unwalkable = false;
};

}  // namespace qvprofiler
