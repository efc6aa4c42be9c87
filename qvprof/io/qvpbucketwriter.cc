#include "qvprof/io/qvpbucketwriter.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qvprof/io/qvpfile.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

}  // namespace

QVPBucketWriter::QVPBucketWriter(int file_handle, int compression_level, Env* env,
                                 size_t expected_bytes)
    : m_file_handle(file_handle), m_comp_level(compression_level), m_env(env) {
  if (expected_bytes == 0) return;
  const uLong bound = std::min<uLong>(compressBound(expected_bytes), UINT32_MAX - kBucketHeaderSize);
  void* area = std::malloc(kBucketHeaderSize + bound);
  if (area != nullptr) {
    m_compressed_bucket = static_cast<QVPFileBucket*>(area);
    m_buffer_size = static_cast<uint32_t>(bound);
  }
  // An empty compression makes the stream (a failure is met again, and
  // reported, with the first bucket).
  unsigned long none = 0;
  uint8_t out = 0;
  m_deflater.compress(m_comp_level, &out, &none, &out, 0);
}

QVPBucketWriter::~QVPBucketWriter() {
  std::free(m_compressed_bucket);
}

Status QVPBucketWriter::fail(const Status& why, uint64_t records) {
  ++m_lost_buckets;
  m_lost_records += records;
  if (m_first_failure.empty()) {
    m_first_failure = why.message();
    // Once per file: later failures are only counted.
    LOG(ERROR) << "Failed to write a bucket: " << why.message()
               << " (later failures in this file are counted, not logged)";
  }
  return why;
}

Status QVPBucketWriter::write_bucket(const QVPBuffer* buffer) {
  const uint32_t num_bytes = buffer->num_bytes;
  if (num_bytes == 0) {
    LOG(WARNING) << "Received empty bucket!";
    return Status::OK();
  }

  uint64_t count = 0;
  uint64_t tmin = 0;
  uint64_t tmax = 0;
  const size_t walk_size = std::min<size_t>(num_bytes, buffer->len_buffer);
  Status walk = QVPBucketReader::scan(buffer->record_buffer, walk_size, &count, &tmin, &tmax);
  if (walk.ok() && walk_size != num_bytes) {
    walk = Status(error::FAILURE, "Buffer claims more bytes than it holds");
  }
  if (!walk.ok()) {
    return fail(Status(error::FAILURE, "Malformed records in buffer: " + walk.message()), count);
  }
  if (m_unwalkable) {
    // A bucket appended after a partial one could never be read back.
    return fail(Status(error::FAILURE,
                       "The file ends in a partial bucket that could not be cut away"),
                count);
  }

  // The stored compressed size is 32 bits: a bound beyond that (buffers near
  // 4 GiB) is capped, and only a bucket that really does not fit fails.
  const uLong bound = std::min<uLong>(compressBound(num_bytes), UINT32_MAX - kBucketHeaderSize);
  if (m_buffer_size < bound) {
    std::free(m_compressed_bucket);
    m_compressed_bucket = nullptr;
    m_buffer_size = 0;
    void* area = std::malloc(kBucketHeaderSize + bound);
    if (area == nullptr) {
      return fail(Status(error::INSUFFICIENT_RESOURCES, "No memory for the compression area"),
                  count);
    }
    m_compressed_bucket = static_cast<QVPFileBucket*>(area);
    m_buffer_size = static_cast<uint32_t>(bound);
  }

  unsigned long out_len = m_buffer_size;
  const auto c0 = std::chrono::steady_clock::now();
  const int zrc = m_deflater.compress(m_comp_level,
                                     reinterpret_cast<uint8_t*>(m_compressed_bucket->buffer),
                                     &out_len, reinterpret_cast<const uint8_t*>(buffer->record_buffer), num_bytes);
  m_compression_wait += static_cast<uint32_t>(elapsed_us(c0));
  if (zrc != Z_OK) {
    return fail(Status(error::FAILURE, "Compression of the buffer failed!"), count);
  }

  QVPFileBucket* b = m_compressed_bucket;
  b->tmin = tmin;
  b->tmax = tmax;
  b->number_of_records_in_bucket = count;
  b->compressed_size = static_cast<uint32_t>(out_len);
  b->uncompressed_size = num_bytes;
  const size_t total = kBucketHeaderSize + out_len;

  // Where this bucket starts: a failed or short write is cut back to here so
  // the file stays a sequence of complete buckets.
  const off_t start = ::lseek(m_file_handle, 0, SEEK_CUR);
  const auto w0 = std::chrono::steady_clock::now();
  // A bucket of 2 GiB or more takes several write calls.
  int werr = 0;
  const size_t written = m_env->WriteFully(m_file_handle, b, total, &werr);
  m_io_wait += static_cast<uint32_t>(elapsed_us(w0));
  if (written != total) {
    Status why;
    if (werr != 0) {
      const std::string err = strerror(werr);
      why = Status(error::FAILURE, "Failed to write to file! " + err);
    } else {
      why = Status(error::FAILURE, "write call failed to write expected bytes!");
    }
    if (written > 0) {
      if (start < 0 || ::ftruncate(m_file_handle, start) != 0 ||
          ::lseek(m_file_handle, start, SEEK_SET) < 0) {
        why = Status(error::FAILURE, why.message() + "; cutting the partial bucket failed: " +
                                         strerror(errno));
        // Nothing more may be appended behind the partial bucket.
        m_unwalkable = true;
      }
    }
    return fail(why, count);
  }

  m_max_bucket_size = std::max<uint32_t>(m_max_bucket_size, num_bytes + 8);
  m_uncompressed_bytes += static_cast<uint64_t>(num_bytes) + kBucketHeaderSize;
  m_total_records_written += count;
  m_written_bytes += total;
  m_max_compressed_size = std::max<uint32_t>(m_max_compressed_size, b->compressed_size);
  return Status::OK();
}

}  // namespace qvprofiler
