#include "qvprof/io/qvpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

std::string text_at(const QVPFileHeader* hdr, size_t offset, size_t len) {
  if (len == 0) return std::string();
  return std::string(hdr->data + offset, len);
}

}  // namespace

bool read_exact_at(int fd, void* buf, size_t n, uint64_t offset) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

void FileHeaderDeleter::operator()(QVPFileHeader* hdr) const { std::free(hdr); }

FileHeaderPtr new_file_header(const std::string& cpu_model_name, const std::string& job_uid,
                              const std::string& hostname, const std::string& instance_type) {
  const std::string* texts[4] = {&cpu_model_name, &job_uid, &hostname, &instance_type};
  size_t lens[4];
  size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    lens[i] = std::min(texts[i]->size(), kMaxHeaderTextLength);
    total += lens[i];
  }
  void* block = std::calloc(1, kFileHeaderSize + total);
  if (block == nullptr) throw std::bad_alloc();
  FileHeaderPtr hdr(static_cast<QVPFileHeader*>(block));
  std::memcpy(hdr->key, kFileMagic, sizeof(kFileMagic));
  hdr->QVPVersion = kFileVersion;
  hdr->QVPConfig = 1;
  hdr->cpu_model_str_len = static_cast<uint16_t>(lens[0]);
  hdr->job_uid_size = static_cast<uint16_t>(lens[1]);
  hdr->hostname_str_len = static_cast<uint16_t>(lens[2]);
  hdr->instance_str_len = static_cast<uint16_t>(lens[3]);
  hdr->reserved = 0;
  size_t off = 0;
  for (int i = 0; i < 4; ++i) {
    if (lens[i] != 0) std::memcpy(hdr->data + off, texts[i]->data(), lens[i]);
    off += lens[i];
  }
  return hdr;
}

FileHeaderPtr copy_file_header(const void* bytes, size_t n) {
  if (n < kFileHeaderSize) return FileHeaderPtr();
  QVPFileHeader fixed;
  std::memcpy(&fixed, bytes, kFileHeaderSize);
  const size_t total = get_header_size(&fixed);
  if (n < total) return FileHeaderPtr();
  void* block = std::malloc(total);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes, total);
  return FileHeaderPtr(static_cast<QVPFileHeader*>(block));
}

uint32_t get_header_payload_size(const QVPFileHeader* hdr) {
  return static_cast<uint32_t>(hdr->cpu_model_str_len) + hdr->job_uid_size +
         hdr->hostname_str_len + hdr->reserved + hdr->instance_str_len;
}

std::string get_cpu_model_id(const QVPFileHeader* hdr) {
  return text_at(hdr, 0, hdr->cpu_model_str_len);
}

std::string get_jobuid(const QVPFileHeader* hdr) {
  return text_at(hdr, hdr->cpu_model_str_len, hdr->job_uid_size);
}

std::string get_hostname(const QVPFileHeader* hdr) {
  return text_at(hdr, static_cast<size_t>(hdr->cpu_model_str_len) + hdr->job_uid_size,
                 hdr->hostname_str_len);
}

std::string get_instance_type(const QVPFileHeader* hdr) {
  return text_at(hdr,
                 static_cast<size_t>(hdr->cpu_model_str_len) + hdr->job_uid_size +
                     hdr->hostname_str_len,
                 hdr->instance_str_len);
}

Status dump_qvpfile_header(const QVPFileHeader* hdr, std::ostream& out) {
  if (hdr == nullptr) return Status(error::FAILED_PRECONDITION, "File header is nullptr!");
  constexpr size_t kMaxText = 4096;
  char buf[kMaxText];
  std::string text = "\tMagic= '" + std::string(hdr->key, sizeof(hdr->key));
  // Every number of the header is unsigned: printed as such, so that a
  // field past 2^31 (a "Compression" of 4294000009) shows as written.
  snprintf(buf, sizeof(buf),
           "'\n\tQVPVersion= %10u,\n\tcompression= %7u,\n\tConfig= %lu,\n\tstart= %s,\n\tend= "
           "%s,\n\tclock_offset= %lu,\n\tpid= %u,\n\tmax_bucket= %u,\n\tmax_uncompressed= "
           "%u,\n\t",
           static_cast<unsigned>(hdr->QVPVersion), static_cast<unsigned>(hdr->compression),
           static_cast<unsigned long>(hdr->QVPConfig), as_timestr(hdr->start_time, true).c_str(),
           as_timestr(hdr->end_time, true).c_str(), static_cast<unsigned long>(hdr->clock_shift),
           static_cast<unsigned>(hdr->pid), static_cast<unsigned>(hdr->max_bucket_size),
           static_cast<unsigned>(hdr->max_uncompressed_size));
  text += buf;
  snprintf(buf, sizeof(buf),
           "num_buckets= %u,\n\tcomp_dict_size= %u,\n\tcpu_model= %u,\n\tcpu_model_name_size= "
           "%u,\n\tjob_uid_size= %u,\n\thostname_size= %u,\n\tinstance_size= %u,\n\treserved= "
           "%u,\n\t",
           static_cast<unsigned>(hdr->num_buckets),
           static_cast<unsigned>(hdr->compression_dict_size),
           static_cast<unsigned>(hdr->cpu_model), static_cast<unsigned>(hdr->cpu_model_str_len),
           static_cast<unsigned>(hdr->job_uid_size), static_cast<unsigned>(hdr->hostname_str_len),
           static_cast<unsigned>(hdr->instance_str_len), static_cast<unsigned>(hdr->reserved));
  text += buf;
  // The texts come from the environment of the traced job: printed escaped,
  // so that none reaches a terminal as a control sequence.
  if (hdr->cpu_model_str_len != 0) {
    text += "CPU Model Name= '" + escape_text(get_cpu_model_id(hdr)) + "'\n\t";
  }
  if (hdr->job_uid_size != 0) {
    text += "Job UID= '" + escape_text(get_jobuid(hdr)) + "'\n";
    if (hdr->hostname_str_len != 0) text += "\t";
  }
  if (hdr->hostname_str_len != 0) {
    text += "Hostname= \"" + escape_text(get_hostname(hdr)) + "\"\n";
    if (hdr->instance_str_len != 0) text += "\t";
  }
  if (hdr->instance_str_len != 0) {
    text += "Instance Type= \"" + escape_text(get_instance_type(hdr)) + "\"\n";
  }
  if (text.size() > kMaxText - 1) text.resize(kMaxText - 1);
  out << text;
  return Status::OK();
}

// ---------------------------------------------------------------------------

CallChain QVPRecordReader::call_chain(size_t i) const {
  CallChain c;
  std::memcpy(&c, chain_ + i * sizeof(CallChain), sizeof(CallChain));
  return c;
}

std::vector<uint64_t> QVPRecordReader::call_chain_addresses() const {
  std::vector<uint64_t> out(2 * static_cast<size_t>(hdr_.call_chain_size));
  if (!out.empty()) std::memcpy(out.data(), chain_, out.size() * sizeof(uint64_t));
  return out;
}

QVPBucketReader::QVPBucketReader(const char* data, size_t size, const QVPFileBucket* bucket)
    : data_(data), size_(size) {
  if (bucket != nullptr) {
    tmin_ = bucket->tmin;
    tmax_ = bucket->tmax;
    num_records_ = bucket->number_of_records_in_bucket;
    compressed_size_ = bucket->compressed_size;
    uncompressed_size_ = bucket->uncompressed_size;
  }
}

bool QVPBucketReader::next(QVPRecordReader* rec) {
  if (!status_.ok() || offset_ >= size_) return false;
  const size_t left = size_ - offset_;
  if (left < kRecordHeaderSize) {
    status_ = Status(error::FAILURE, "Record header at offset " + std::to_string(offset_) +
                                         " runs past the end (" + std::to_string(size_) +
                                         " bytes)");
    return false;
  }
  std::memcpy(&rec->hdr_, data_ + offset_, sizeof(rec->hdr_));
  const size_t n = rec->size();
  if (n > left) {
    status_ = Status(error::FAILURE, "Record at offset " + std::to_string(offset_) + " of " +
                                         std::to_string(n) + " bytes runs past the end (" +
                                         std::to_string(size_) + " bytes)");
    return false;
  }
  rec->offset_ = offset_;
  rec->chain_ = data_ + offset_ + kRecordHeaderSize;
  rec->payload_ = rec->chain_ + sizeof(CallChain) * rec->hdr_.call_chain_size;
  offset_ += n;
  return true;
}

Status QVPBucketReader::scan(const char* data, size_t size, uint64_t* count, uint64_t* tmin,
                             uint64_t* tmax) {
  QVPBucketReader reader(data, size);
  QVPRecordReader rec;
  uint64_t n = 0;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  while (reader.next(&rec)) {
    ++n;
    lo = std::min(lo, rec.timestamp());
    hi = std::max(hi, rec.timestamp());
  }
  *count = n;
  *tmin = lo;
  *tmax = hi;
  return reader.status();
}

// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------

QVPTraceFileReader::~QVPTraceFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status QVPTraceFileReader::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);  // a reader may be opened again on another file
  path_ = path;
  fd_ = -1;
  hdr_.reset();
  offset_ = 0;
  last_bucket_cut_ = false;
  buckets_read_ = 0;
  max_compressed_ = 0;
  max_uncompressed_ = 0;
  // A FIFO or a device given as a trace file must not block the reader.
  std::string why;
  fd_ = open_regular_for_reading(path, &why);
  // The name is outside text: escaped, so that it cannot forge a line of
  // whatever prints the status.
  if (fd_ < 0) return Status(error::FAILURE, "Cannot open " + quoted_text(path) + ": " + why);
  struct stat st;
  if (fstat(fd_, &st) != 0) return Status(error::FAILURE, "Cannot stat " + quoted_text(path));
  file_size_ = static_cast<uint64_t>(st.st_size);
  char fixed[kFileHeaderSize];
  if (file_size_ < kFileHeaderSize || !read_exact_at(fd_, fixed, kFileHeaderSize, 0)) {
    return Status(error::FAILURE, "File is shorter than a header (" +
                                      std::to_string(file_size_) + " bytes)");
  }
  if (std::memcmp(fixed, kFileMagic, sizeof(kFileMagic)) != 0) {
    return Status(error::FAILURE, "Bad magic: not a trace file");
  }
  QVPFileHeader h;
  std::memcpy(&h, fixed, kFileHeaderSize);
  if (h.QVPVersion != kFileVersion) {
    return Status(error::FAILURE, "Unsupported version " + std::to_string(h.QVPVersion));
  }
  const size_t hsize = get_header_size(&h);
  if (hsize > file_size_) {
    return Status(error::FAILURE, "Header of " + std::to_string(hsize) +
                                      " bytes is longer than the file");
  }
  std::string bytes(hsize, '\0');
  if (!read_exact_at(fd_, &bytes[0], hsize, 0)) return Status(error::FAILURE, "Cannot read header");
  hdr_ = copy_file_header(bytes.data(), bytes.size());
  offset_ = hsize;
  return Status::OK();
}

Status QVPTraceFileReader::next_bucket(TraceBucketInfo* info, std::string* records) {
  if (fd_ < 0 || !hdr_) return Status(error::FAILED_PRECONDITION, "No file is open");
  if (offset_ == file_size_) return Status(error::END_OF_DATA, "End of file");
  last_bucket_cut_ = false;
  const std::string where = "bucket " + std::to_string(buckets_read_) + " at offset " +
                            std::to_string(offset_);
  if (file_size_ - offset_ < kBucketHeaderSize) {
    last_bucket_cut_ = true;
    return Status(error::FAILURE, where + ": truncated bucket header (" +
                                      std::to_string(file_size_ - offset_) + " bytes left)");
  }
  QVPFileBucket b;
  if (!read_exact_at(fd_, &b, kBucketHeaderSize, offset_)) {
    return Status(error::FAILURE, where + ": cannot read bucket header");
  }
  const uint64_t data_off = offset_ + kBucketHeaderSize;
  if (b.compressed_size > file_size_ - data_off) {
    last_bucket_cut_ = true;
    return Status(error::FAILURE, where + ": compressed size " +
                                      std::to_string(b.compressed_size) +
                                      " runs past the end of the file (" +
                                      std::to_string(file_size_ - data_off) + " bytes left)");
  }
  // No writer fills a bucket beyond its largest record buffer: a larger
  // stated size is hostile or corrupt, and decompressing it could take
  // gigabytes.
  if (b.uncompressed_size > kMaxBucketRecordBytes) {
    return Status(error::FAILURE, where + ": states " + std::to_string(b.uncompressed_size) +
                                      " uncompressed bytes, more than the largest record "
                                      "buffer a writer fills (" +
                                      std::to_string(kMaxBucketRecordBytes) + " bytes)");
  }
  // zlib cannot expand data by more than about 1032:1; a larger stated size
  // is corrupt.
  if (static_cast<uint64_t>(b.uncompressed_size) > 1040ull * b.compressed_size + 1024) {
    return Status(error::FAILURE, where + ": implausible uncompressed size " +
                                      std::to_string(b.uncompressed_size));
  }
  Status inflated = inflate_bucket(data_off, b.compressed_size, b.uncompressed_size, records);
  if (!inflated.ok()) return Status(error::FAILURE, where + ": " + inflated.message());
  uint64_t count = 0, tmin = 0, tmax = 0;
  Status walk = QVPBucketReader::scan(records->data(), records->size(), &count, &tmin, &tmax);
  if (!walk.ok()) return Status(error::FAILURE, where + ": " + walk.message());
  if (count != b.number_of_records_in_bucket) {
    return Status(error::FAILURE, where + ": holds " + std::to_string(count) +
                                      " records, header says " +
                                      std::to_string(b.number_of_records_in_bucket));
  }
  if (count != 0 && (tmin != b.tmin || tmax != b.tmax)) {
    return Status(error::FAILURE, where + ": tmin/tmax do not match its records");
  }
  info->offset = offset_;
  info->tmin = b.tmin;
  info->tmax = b.tmax;
  info->num_records = b.number_of_records_in_bucket;
  info->compressed_size = b.compressed_size;
  info->uncompressed_size = b.uncompressed_size;
  max_compressed_ = std::max(max_compressed_, b.compressed_size);
  max_uncompressed_ = std::max<uint32_t>(max_uncompressed_, b.uncompressed_size + 8);
  ++buckets_read_;
  offset_ = data_off + b.compressed_size;
  return Status::OK();
}

Status QVPTraceFileReader::inflate_bucket(uint64_t offset, uint32_t compressed_size,
                                          uint32_t stated_size, std::string* out) {
  // Memory follows what the stream really yields: the output grows in steps
  // up to the stated size, and the input is read in chunks. A bucket header
  // that merely claims gigabytes costs nothing.
  constexpr size_t kInputChunk = 1 << 20;
  constexpr size_t kFirstOutput = 1 << 20;
  out->clear();
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return Status(error::FAILURE, "cannot start decompression");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::string in(std::min<size_t>(compressed_size, kInputChunk), '\0');
  uint64_t read_pos = offset;
  uint64_t left = compressed_size;
  size_t produced = 0;
  char overflow[16];  // catches output beyond the stated size
  out->resize(std::min<size_t>(stated_size, kFirstOutput));
  while (true) {
    if (zs.avail_in == 0 && left != 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      if (!read_exact_at(fd_, &in[0], n, read_pos)) {
        return Status(error::FAILURE, "cannot read bucket data");
      }
      read_pos += n;
      left -= n;
      zs.next_in = reinterpret_cast<Bytef*>(&in[0]);
      zs.avail_in = static_cast<uInt>(n);
    }
    if (produced == out->size() && out->size() < stated_size) {
      const size_t grown = std::min<size_t>(stated_size, std::max<size_t>(2 * out->size(), 1));
      out->resize(grown);  // may throw std::bad_alloc: the caller's to report
    }
    const bool full = produced == out->size();
    zs.next_out = full ? reinterpret_cast<Bytef*>(overflow)
                       : reinterpret_cast<Bytef*>(&(*out)[produced]);
    zs.avail_out = full ? sizeof(overflow) : static_cast<uInt>(std::min<size_t>(
                                                 out->size() - produced, UINT32_MAX));
    const uInt room = zs.avail_out;
    const int zrc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = room - zs.avail_out;
    if (full && got != 0) {
      return Status(error::FAILURE, "decompresses to more than its stated size " +
                                        std::to_string(stated_size));
    }
    produced += full ? 0 : got;
    if (zrc == Z_STREAM_END) break;
    if (zrc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
      return Status(error::FAILURE, "compressed data ends before its stream (stated size " +
                                        std::to_string(stated_size) + ")");
    }
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
      return Status(error::FAILURE, "does not decompress to its stated size " +
                                        std::to_string(stated_size) + " (zlib " +
                                        std::to_string(zrc) + ")");
    }
  }
  if (zs.avail_in != 0 || left != 0) {
    return Status(error::FAILURE, "holds data after the end of its compressed stream");
  }
  if (produced != stated_size) {
    return Status(error::FAILURE, "decompresses to " + std::to_string(produced) +
                                      " bytes, stated " + std::to_string(stated_size));
  }
  return Status::OK();
}

Status QVPTraceFileReader::check_header_totals() const {
  if (!hdr_) return Status(error::FAILED_PRECONDITION, "No file is open");
  if (hdr_->num_buckets != buckets_read_) {
    return Status(error::FAILURE, "Header counts " + std::to_string(hdr_->num_buckets) +
                                      " buckets, file holds " + std::to_string(buckets_read_));
  }
  if (hdr_->max_bucket_size != max_compressed_) {
    return Status(error::FAILURE, "Header max_bucket_size " +
                                      std::to_string(hdr_->max_bucket_size) +
                                      " differs from the largest bucket " +
                                      std::to_string(max_compressed_));
  }
  if (hdr_->max_uncompressed_size != max_uncompressed_) {
    return Status(error::FAILURE, "Header max_uncompressed_size " +
                                      std::to_string(hdr_->max_uncompressed_size) +
                                      " differs from the buckets' " +
                                      std::to_string(max_uncompressed_));
  }
  return Status::OK();
}

TraceRecord to_trace_record(const QVPRecordReader& rec) {
  TraceRecord r;
  r.timestamp = rec.timestamp();
  r.event_word = rec.event_word();
  r.hw_type = rec.hw_type();
  r.device_id = rec.device_id();
  r.event_type = rec.event_type();
  r.pid = rec.pid();
  r.tid = rec.tid();
  for (size_t i = 0; i < rec.call_chain_size(); ++i) r.call_chain.push_back(rec.call_chain(i));
  r.payload.assign(rec.payload(), rec.payload_size());
  return r;
}

Status read_trace_file(const std::string& path, TraceFileContents* out,
                       const TraceReadOptions& options) {
  *out = TraceFileContents();
  QVPTraceFileReader reader;
  Status s = reader.open(path);
  if (!s.ok()) return s;
  const QVPFileHeader* h = reader.header();
  out->header_size = get_header_size(h);
  out->header_storage.assign((out->header_size + 7) / 8, 0);
  std::memcpy(out->header_storage.data(), h, out->header_size);
  out->cpu_model_name = get_cpu_model_id(h);
  out->job_uid = get_jobuid(h);
  out->hostname = get_hostname(h);
  out->instance_type = get_instance_type(h);
  out->file_size = reader.file_size();
  TraceBucketInfo info;
  std::string records;
  while ((s = reader.next_bucket(&info, &records)).ok()) {
    const size_t index = out->buckets.size();
    out->buckets.push_back(info);
    QVPBucketReader walk(records.data(), records.size());
    QVPRecordReader rec;
    while (walk.next(&rec)) {
      TraceRecord r = to_trace_record(rec);
      r.bucket_index = index;
      out->records.push_back(std::move(r));
    }
  }
  if (s.code() != error::END_OF_DATA) return s;
  if (options.check_header_totals) return reader.check_header_totals();
  return Status::OK();
}

}  // namespace qvprofiler
