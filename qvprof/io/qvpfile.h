// The trace-file format: the file header, the bucket header, the bucket
// writer that appends one compressed bucket per record buffer, and the one
// reader that walks records (used by the bucket writer, the dump tool and
// the tests).
//
// File layout, little-endian, no padding between parts:
//   header (88 + P bytes) | bucket 0 (32 + compressed_size) | bucket 1 | ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "qvprof/io/qvpbuffer.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

struct QVPFileHeader {
  char key[8];  // "QVPRAWDF", no terminator
  uint32_t QVPVersion;
  uint32_t compression;
  uint64_t QVPConfig;
  uint64_t start_time;
  uint64_t end_time;
  uint64_t clock_shift;
  uint32_t pid;
  uint32_t max_bucket_size;
  uint32_t max_uncompressed_size;
  uint32_t num_buckets;
  uint32_t compression_dict_size;
  uint32_t cpu_model;
  uint16_t cpu_model_str_len;
  uint16_t job_uid_size;
  uint16_t hostname_str_len;
  uint16_t instance_str_len;
  uint16_t reserved;
  char data[];  // CPU model name, job id, host name, instance type
};

static_assert(offsetof(QVPFileHeader, key) == 0, "key offset");
static_assert(offsetof(QVPFileHeader, QVPVersion) == 8, "QVPVersion offset");
static_assert(offsetof(QVPFileHeader, compression) == 12, "compression offset");
static_assert(offsetof(QVPFileHeader, QVPConfig) == 16, "QVPConfig offset");
static_assert(offsetof(QVPFileHeader, start_time) == 24, "start_time offset");
static_assert(offsetof(QVPFileHeader, end_time) == 32, "end_time offset");
static_assert(offsetof(QVPFileHeader, clock_shift) == 40, "clock_shift offset");
static_assert(offsetof(QVPFileHeader, pid) == 48, "pid offset");
static_assert(offsetof(QVPFileHeader, max_bucket_size) == 52, "max_bucket_size offset");
static_assert(offsetof(QVPFileHeader, max_uncompressed_size) == 56, "max_uncompressed_size offset");
static_assert(offsetof(QVPFileHeader, num_buckets) == 60, "num_buckets offset");
static_assert(offsetof(QVPFileHeader, compression_dict_size) == 64, "compression_dict_size offset");
static_assert(offsetof(QVPFileHeader, cpu_model) == 68, "cpu_model offset");
static_assert(offsetof(QVPFileHeader, cpu_model_str_len) == 72, "cpu_model_str_len offset");
static_assert(offsetof(QVPFileHeader, job_uid_size) == 74, "job_uid_size offset");
static_assert(offsetof(QVPFileHeader, hostname_str_len) == 76, "hostname_str_len offset");
static_assert(offsetof(QVPFileHeader, instance_str_len) == 78, "instance_str_len offset");
static_assert(offsetof(QVPFileHeader, reserved) == 80, "reserved offset");
static_assert(offsetof(QVPFileHeader, data) == 82, "header texts offset");
static_assert(sizeof(QVPFileHeader) == 88, "a header is 88 bytes plus its texts");

struct QVPFileBucket {
  uint64_t tmin;
  uint64_t tmax;
  uint64_t number_of_records_in_bucket;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  char buffer[];  // one zlib stream of the buffer's record bytes
};

static_assert(offsetof(QVPFileBucket, tmin) == 0, "tmin offset");
static_assert(offsetof(QVPFileBucket, tmax) == 8, "tmax offset");
static_assert(offsetof(QVPFileBucket, number_of_records_in_bucket) == 16, "record count offset");
static_assert(offsetof(QVPFileBucket, compressed_size) == 24, "compressed_size offset");
static_assert(offsetof(QVPFileBucket, uncompressed_size) == 28, "uncompressed_size offset");
static_assert(offsetof(QVPFileBucket, buffer) == 32, "bucket data offset");
static_assert(sizeof(QVPFileBucket) == 32, "bucket header is 32 bytes");

constexpr char kFileMagic[8] = {'Q', 'V', 'P', 'R', 'A', 'W', 'D', 'F'};
constexpr uint32_t kFileVersion = 3;
constexpr size_t kFileHeaderSize = sizeof(QVPFileHeader);  // without the texts
constexpr size_t kBucketHeaderSize = sizeof(QVPFileBucket);
// Longest header text: its length is stored in 16 bits.
constexpr size_t kMaxHeaderTextLength = 65535;
// The most record bytes a bucket holds: the largest record buffer a writer
// is configured with ("BucketSizeMB" 4095). The reader refuses a bucket
// that states more before decompressing any of it.
constexpr uint32_t kMaxBucketRecordBytes = 4095u << 20;

// Frees a header block made by new_file_header.
struct FileHeaderDeleter {
  void operator()(QVPFileHeader* hdr) const;
};
using FileHeaderPtr = std::unique_ptr<QVPFileHeader, FileHeaderDeleter>;

// A zero-filled header block of 88 + P bytes with the magic, version,
// QVPConfig 1, the four text lengths and the texts filled in. A text longer
// than kMaxHeaderTextLength is cut to that length, so the lengths always
// describe the texts. Times, pid and compression are the caller's.
FileHeaderPtr new_file_header(const std::string& cpu_model_name, const std::string& job_uid,
                              const std::string& hostname, const std::string& instance_type);

// A header block of 88 + P bytes copied from raw bytes (at least 88 + P of
// them, P taken from the bytes themselves).
FileHeaderPtr copy_file_header(const void* bytes, size_t n);

// Reads exactly n bytes at the given file offset (pread, retried on short
// reads and EINTR); false on an error or when the file ends first.
bool read_exact_at(int fd, void* buf, size_t n, uint64_t offset);

// P: the sum of the five 16-bit length fields (including reserved).
uint32_t get_header_payload_size(const QVPFileHeader* hdr);
// Total header bytes: 88 + P.
inline size_t get_header_size(const QVPFileHeader* hdr) {
  return kFileHeaderSize + get_header_payload_size(hdr);
}

std::string get_cpu_model_id(const QVPFileHeader* hdr);
std::string get_jobuid(const QVPFileHeader* hdr);
std::string get_hostname(const QVPFileHeader* hdr);
std::string get_instance_type(const QVPFileHeader* hdr);

// Diagnostic text of a header (at most 4096 bytes).
Status dump_qvpfile_header(const QVPFileHeader* hdr, std::ostream& out);

// One record seen by the reader. Fields are copied out of the record
// bytes, so records need not be aligned.
class QVPRecordReader {
 public:
  QVPRecordReader() = default;

  uint64_t timestamp() const { return hdr_.timestamp; }
  uint32_t event_word() const { return hdr_.event_type; }
  uint32_t hw_type() const { return hdr_.event_type >> 28; }
  uint32_t device_id() const { return (hdr_.event_type >> 20) & 0xFFu; }
  uint32_t event_type() const { return hdr_.event_type & 0xFFFFFu; }
  uint32_t pid() const { return hdr_.pid; }
  uint32_t tid() const { return hdr_.tid; }
  uint16_t call_chain_size() const { return hdr_.call_chain_size; }
  uint16_t payload_size() const { return hdr_.payload_size; }
  // The i-th call-chain entry (i < call_chain_size()).
  CallChain call_chain(size_t i) const;
  // The call-chain entries as flat addresses, two per entry.
  std::vector<uint64_t> call_chain_addresses() const;
  const char* payload() const { return payload_; }
  // Whole record size in bytes: 24 + 16 * call_chain_size + payload_size.
  size_t size() const { return record_size(hdr_.call_chain_size, hdr_.payload_size); }
  // Offset of the record within its bucket.
  size_t offset() const { return offset_; }

 private:
  friend class QVPBucketReader;
  struct Header {
    uint64_t timestamp;
    uint32_t event_type;
    uint32_t pid;
    uint32_t tid;
    uint16_t call_chain_size;
    uint16_t payload_size;
  } hdr_{};
  const char* chain_ = nullptr;
  const char* payload_ = nullptr;
  size_t offset_ = 0;
};

// Walks the records of one decompressed bucket (or of a buffer's record
// bytes): records back to back from offset 0 up to the end. Every read is
// bounds-checked: a record that runs past the end stops the walk with a
// FAILURE status instead of reading beyond the data.
class QVPBucketReader {
 public:
  QVPBucketReader(const char* data, size_t size, const QVPFileBucket* bucket = nullptr);

  // Moves to the next record. False at the end or on a structural error
  // (then status() says which).
  bool next(QVPRecordReader* rec);
  // OK while walking and after a walk that ended exactly at the end.
  const Status& status() const { return status_; }
  size_t offset() const { return offset_; }

  // Walks all records: count, smallest and largest timestamp (2^64-1 and 0
  // when there is none). Fails when the walk does not end at the end.
  static Status scan(const char* data, size_t size, uint64_t* count, uint64_t* tmin,
                     uint64_t* tmax);

  // The bucket header given at construction (zeros when none).
  uint64_t tmin() const { return tmin_; }
  uint64_t tmax() const { return tmax_; }
  uint64_t number_of_records() const { return num_records_; }
  uint32_t compressed_size() const { return compressed_size_; }
  uint32_t uncompressed_size() const { return uncompressed_size_; }

 private:
  const char* data_;
  size_t size_;
  size_t offset_ = 0;
  uint64_t tmin_ = 0;
  uint64_t tmax_ = 0;
  uint64_t num_records_ = 0;
  uint32_t compressed_size_ = 0;
  uint32_t uncompressed_size_ = 0;
  Status status_;
};

// Reading whole trace files.

struct TraceBucketInfo {
  uint64_t offset = 0;  // file offset of the bucket header
  uint64_t tmin = 0;
  uint64_t tmax = 0;
  uint64_t num_records = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
};

struct TraceRecord {
  uint64_t timestamp = 0;
  uint32_t event_word = 0;
  uint32_t hw_type = 0;
  uint32_t device_id = 0;
  uint32_t event_type = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
  std::vector<CallChain> call_chain;
  std::string payload;
  size_t bucket_index = 0;
};

// Copies one walked record into a TraceRecord (bucket_index left 0).
TraceRecord to_trace_record(const QVPRecordReader& rec);

// Reads a trace file bucket by bucket, checking its structure as it goes:
// the header's magic, version and size; each bucket header lies inside the
// file, states at most kMaxBucketRecordBytes, decompresses to exactly its
// stated size, and its records walk to exactly its end with the stated
// count, tmin and tmax.
class QVPTraceFileReader {
 public:
  QVPTraceFileReader() = default;
  ~QVPTraceFileReader();
  QVPTraceFileReader(const QVPTraceFileReader&) = delete;
  QVPTraceFileReader& operator=(const QVPTraceFileReader&) = delete;

  Status open(const std::string& path);
  const QVPFileHeader* header() const { return hdr_.get(); }
  uint64_t file_size() const { return file_size_; }

  // The next bucket: its info and its decompressed record bytes.
  // END_OF_DATA after the last bucket (the file ends exactly there);
  // FAILURE on a structural fault. Memory grows with the data really
  // decompressed, not with the size a bucket header claims, and
  // decompression stops as soon as the data passes the stated size (at
  // most kMaxBucketRecordBytes); running out of memory throws
  // std::bad_alloc.
  Status next_bucket(TraceBucketInfo* info, std::string* records);
  // After a FAILURE of next_bucket: whether the fault was only that the file
  // ends inside that bucket (as when it is still being written, or its
  // writer was killed).
  bool last_bucket_cut() const { return last_bucket_cut_; }

  // After END_OF_DATA: checks the header's num_buckets, max_bucket_size and
  // max_uncompressed_size against the buckets read.
  Status check_header_totals() const;

  uint64_t buckets_read() const { return buckets_read_; }

 private:
  // Decompresses the zlib stream of compressed_size bytes at the file
  // offset into *out, which must come to exactly stated_size bytes.
  Status inflate_bucket(uint64_t offset, uint32_t compressed_size, uint32_t stated_size,
                        std::string* out);

  int fd_ = -1;
  std::string path_;
  FileHeaderPtr hdr_;
  uint64_t file_size_ = 0;
  uint64_t offset_ = 0;
  uint64_t buckets_read_ = 0;
  uint32_t max_compressed_ = 0;
  uint32_t max_uncompressed_ = 0;
  bool last_bucket_cut_ = false;
};

struct TraceFileContents {
  // The whole header (88 + P bytes) and its texts.
  const QVPFileHeader* header() const {
    return reinterpret_cast<const QVPFileHeader*>(header_storage.data());
  }
  std::string header_bytes() const {
    return std::string(reinterpret_cast<const char*>(header_storage.data()), header_size);
  }
  std::vector<uint64_t> header_storage;  // 8-byte aligned copy of the header
  size_t header_size = 0;
  std::string cpu_model_name;
  std::string job_uid;
  std::string hostname;
  std::string instance_type;
  uint64_t file_size = 0;
  std::vector<TraceBucketInfo> buckets;
  std::vector<TraceRecord> records;  // in file order
};

struct TraceReadOptions {
  // Compare the header's counts and maxima with the buckets found. Off for
  // a file that is still being written (its header is rewritten at the end).
  bool check_header_totals = true;
};

// Reads and checks a whole trace file; OK only when its structure is sound.
Status read_trace_file(const std::string& path, TraceFileContents* out,
                       const TraceReadOptions& options = TraceReadOptions());

}  // namespace qvprofiler

// The bucket writer, declared beside the layouts it writes.
#include "qvprof/io/qvpbucketwriter.h"  // IWYU pragma: export
