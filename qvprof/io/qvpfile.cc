/*
 * Builds, copies and reads the trace-file header, walks records inside decompressed buckets, and
 * reads a whole trace file bucket by bucket while checking its structure. The header is one
 * malloc'd block of 88 fixed bytes followed by four texts stored back to back, and each text's
 * offset is the sum of the lengths stored before it. QVPTraceFileReader::open reads and checks the
 * header. Each next_bucket call then reads one bucket header, inflates its zlib stream through
 * inflate_bucket, walks the result with QVPBucketReader::scan, and only then advances offset_.
 * read_trace_file drives that loop until END_OF_DATA, copies every record out with
 * to_trace_record, and can check the header totals gathered along the way.
 */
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

// Copies len bytes of the text area starting at offset. The caller derives offset from the
// preceding length fields, so the block must hold at least offset + len text bytes. A zero length
// returns an empty string without touching data.
std::string text_at(const QVPFileHeader* hdr, size_t offset, size_t len) {
  if (len == 0) return std::string();
  return std::string(hdr->data + offset, len);
}

}  // namespace

// Loops because pread may return fewer bytes than asked, and each pass advances the buffer
// pointer, the remaining count and the file offset together. EINTR retries the same read. Any
// other error, or a zero return when the file ends before n bytes, gives false. An n of 0 returns
// true at once.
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

// The header block is raw C memory from calloc in new_file_header or malloc in copy_file_header,
// so it is released with free rather than delete.
void FileHeaderDeleter::operator()(QVPFileHeader* hdr) const { std::free(hdr); }

// Lengths are clamped first so that the block size, the 16-bit length fields and the copied bytes
// all use the same numbers; a 70000-byte hostname is stored as 65535 bytes with hostname_str_len
// 65535. calloc leaves reserved and the caller's fields zero, so the payload size counts only the
// four texts.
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
  // Texts are stored in the order cpu model, job uid, hostname, instance type, which is the order
  // the get_ accessors follow when they sum the preceding lengths. A zero-length text copies
  // nothing.
  for (int i = 0; i < 4; ++i) {
    if (lens[i] != 0) std::memcpy(hdr->data + off, texts[i]->data(), lens[i]);
    off += lens[i];
  }
  return hdr;
}

// Copies the fixed part into a local struct first, so the length fields are read without assuming
// the input is aligned, then uses them to learn the full size 88 + P. Returns an empty pointer
// when n is smaller than either size; texts of lengths 10, 0, 5, 0 with reserved 0 need n of at
// least 103.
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

// Widens the first field to 32 bits before adding, so five 16-bit lengths cannot wrap; the largest
// sum is 5 * 65535 = 327675. reserved counts toward the size, although no accessor returns text
// for it.
uint32_t get_header_payload_size(const QVPFileHeader* hdr) {
  return static_cast<uint32_t>(hdr->cpu_model_str_len) + hdr->job_uid_size +
         hdr->hostname_str_len + hdr->reserved + hdr->instance_str_len;
}

std::string get_cpu_model_id(const QVPFileHeader* hdr) {
  return text_at(hdr, 0, hdr->cpu_model_str_len);
}

std::string get_jobuid(const QVPFileHeader* hdr) {
  // Each accessor finds its text by adding up the lengths stored before it. The sums are done in
  // size_t, so they do not wrap at 16 bits.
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

// Builds the whole text in one string, using the stack buffer for the two fixed-format blocks,
// then writes it to out in one step. A null header gives FAILED_PRECONDITION and writes nothing;
// otherwise the result is OK.
Status dump_qvpfile_header(const QVPFileHeader* hdr, std::ostream& out) {
  if (hdr == nullptr) return Status(error::FAILED_PRECONDITION, "File header is nullptr!");
  constexpr size_t kMaxText = 4096;
  char buf[kMaxText];
  // key has no terminator, so exactly its 8 bytes are taken.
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
  // After the job UID and the hostname, a tab is appended only when the next of those texts is
  // present, so the output does not end with a stray tab after them.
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
  // Cuts the text to kMaxText - 1 = 4095 bytes, so long escaped texts cannot push the output past
  // the stated bound.
  if (text.size() > kMaxText - 1) text.resize(kMaxText - 1);
  out << text;
  return Status::OK();
}

// ---------------------------------------------------------------------------

CallChain QVPRecordReader::call_chain(size_t i) const {
  // Copies one entry out of the record bytes with memcpy, because records in a bucket need not be
  // aligned. The caller must keep i below call_chain_size(): next checks bounds only up to the
  // record's end.
  CallChain c;
  std::memcpy(&c, chain_ + i * sizeof(CallChain), sizeof(CallChain));
  return c;
}

std::vector<uint64_t> QVPRecordReader::call_chain_addresses() const {
  // Two addresses per entry, so a record with 3 entries gives 6 values copied from chain_. An
  // empty chain skips the memcpy.
  std::vector<uint64_t> out(2 * static_cast<size_t>(hdr_.call_chain_size));
  if (!out.empty()) std::memcpy(out.data(), chain_, out.size() * sizeof(uint64_t));
  return out;
}

// Stores only the data pointer and size, without copying the bytes, so the bytes must outlive the
// reader. The bucket header fields serve only the accessors and play no part in the walk.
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

// Copies the fixed record header out first, which needs kRecordHeaderSize bytes left. It then uses
// the chain and payload counts to get the whole record size and checks that against the bytes left
// before setting any pointer. Once status_ holds a failure, every later call returns false at
// once. Reaching exactly size_ ends the walk with status OK.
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
  // The payload follows the call chain directly: with call_chain_size 2 it starts
  // kRecordHeaderSize + 2 * sizeof(CallChain) bytes into the record.
  rec->payload_ = rec->chain_ + sizeof(CallChain) * rec->hdr_.call_chain_size;
  offset_ += n;
  return true;
}

// lo starts at UINT64_MAX and hi at 0, so an empty buffer reports count 0 with those sentinels.
// Timestamps 7, 3, 9 give count 3, tmin 3, tmax 9. The status returned is the walker's, so a
// record cut short fails the scan while count still holds the records walked before it.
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

QVPTraceFileReader::~QVPTraceFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status QVPTraceFileReader::open(const std::string& path) {
  // Resets all per-file state before opening, so a reader used again on a second file carries no
  // header, offset or bucket totals over from the first. After a failure further down, hdr_ stays
  // empty, so next_bucket refuses with FAILED_PRECONDITION.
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
  // Checking the size before reading lets a short file report its length rather than a bare read
  // failure.
  if (file_size_ < kFileHeaderSize || !read_exact_at(fd_, fixed, kFileHeaderSize, 0)) {
    return Status(error::FAILURE, "File is shorter than a header (" +
                                      std::to_string(file_size_) + " bytes)");
  }
  if (std::memcmp(fixed, kFileMagic, sizeof(kFileMagic)) != 0) {
    return Status(error::FAILURE, "Bad magic: not a trace file");
  }
  QVPFileHeader h;
  // The local copy gives an aligned struct from which the version and length fields are read.
  std::memcpy(&h, fixed, kFileHeaderSize);
  if (h.QVPVersion != kFileVersion) {
    return Status(error::FAILURE, "Unsupported version " + std::to_string(h.QVPVersion));
  }
  // The stored lengths can add up to 327675 bytes beyond the fixed part. That total is checked
  // against the file size before a buffer of that size is allocated.
  const size_t hsize = get_header_size(&h);
  if (hsize > file_size_) {
    return Status(error::FAILURE, "Header of " + std::to_string(hsize) +
                                      " bytes is longer than the file");
  }
  std::string bytes(hsize, '\0');
  if (!read_exact_at(fd_, &bytes[0], hsize, 0)) return Status(error::FAILURE, "Cannot read header");
  // bytes holds exactly the size copy_file_header will compute from those same bytes. The first
  // bucket starts right after the header.
  hdr_ = copy_file_header(bytes.data(), bytes.size());
  offset_ = hsize;
  return Status::OK();
}

Status QVPTraceFileReader::next_bucket(TraceBucketInfo* info, std::string* records) {
  if (fd_ < 0 || !hdr_) return Status(error::FAILED_PRECONDITION, "No file is open");
  // offset_ equal to file_size_ means the previous bucket ended exactly at the end of the file;
  // only that case is END_OF_DATA. On a failure, offset_, buckets_read_ and the maxima are left
  // unchanged, so they advance only for buckets that pass every check.
  if (offset_ == file_size_) return Status(error::END_OF_DATA, "End of file");
  last_bucket_cut_ = false;
  const std::string where = "bucket " + std::to_string(buckets_read_) + " at offset " +
                            std::to_string(offset_);
  // last_bucket_cut_ is set only for the two cases where the file ends inside the bucket.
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
  // Compared against the bytes remaining, which cannot underflow: the check above leaves data_off
  // at most file_size_.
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
    // With compressed_size 100 the bound is 1040 * 100 + 1024 = 105024, so a stated 105025 bytes
    // lands here before any data is read.
    return Status(error::FAILURE, where + ": implausible uncompressed size " +
                                      std::to_string(b.uncompressed_size));
  }
  // inflate_bucket reads straight from fd_ at data_off; its message gets the bucket's location
  // prefixed.
  Status inflated = inflate_bucket(data_off, b.compressed_size, b.uncompressed_size, records);
  if (!inflated.ok()) return Status(error::FAILURE, where + ": " + inflated.message());
  uint64_t count = 0, tmin = 0, tmax = 0;
  // Walking the inflated bytes checks that the records fill the buffer exactly, before the count
  // or times are compared with the header.
  Status walk = QVPBucketReader::scan(records->data(), records->size(), &count, &tmin, &tmax);
  if (!walk.ok()) return Status(error::FAILURE, where + ": " + walk.message());
  if (count != b.number_of_records_in_bucket) {
    return Status(error::FAILURE, where + ": holds " + std::to_string(count) +
                                      " records, header says " +
                                      std::to_string(b.number_of_records_in_bucket));
  }
  // Times are compared only when there are records, because an empty walk reports the UINT64_MAX
  // and 0 sentinels rather than real times.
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
  // Each bucket counts as its uncompressed size plus 8. This is the form check_header_totals
  // compares with the header's max_uncompressed_size.
  max_uncompressed_ = std::max<uint32_t>(max_uncompressed_, b.uncompressed_size + 8);
  ++buckets_read_;
  // The next bucket header begins right after this bucket's compressed bytes.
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
  // Zeroed zalloc, zfree and opaque fields make inflateInit use zlib's default allocator.
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return Status(error::FAILURE, "cannot start decompression");
  // The guard calls inflateEnd on every return after a successful init, including when resize
  // throws bad_alloc.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  // The input buffer is at most 1 MiB: a 300-byte stream is read in one 300-byte chunk, a 3 MiB
  // stream in three.
  std::string in(std::min<size_t>(compressed_size, kInputChunk), '\0');
  uint64_t read_pos = offset;
  uint64_t left = compressed_size;
  size_t produced = 0;
  char overflow[16];  // catches output beyond the stated size
  // The output starts at min(stated_size, 1 MiB) and doubles each time it fills, capped at
  // stated_size; a stated 5 MiB grows 1, 2, 4, then 5 MiB.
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
    // Once out holds stated_size bytes, inflate writes into the small overflow buffer instead. Any
    // byte landing there means the stream is longer than stated. A stated size of 0 starts in this
    // state.
    const bool full = produced == out->size();
    zs.next_out = full ? reinterpret_cast<Bytef*>(overflow)
                       : reinterpret_cast<Bytef*>(&(*out)[produced]);
    // avail_out is a 32-bit uInt, hence the clamp.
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
    // Z_BUF_ERROR means no progress was possible. With all input consumed and none left in the
    // file, the stream is truncated; otherwise the loop goes on with more input or more output
    // room.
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
  // After Z_STREAM_END, any input not consumed, whether in the buffer or still in the file, means
  // bytes follow the stream inside compressed_size.
  if (zs.avail_in != 0 || left != 0) {
    return Status(error::FAILURE, "holds data after the end of its compressed stream");
  }
  // Catches a stream that ends early, leaving part of out unwritten.
  if (produced != stated_size) {
    return Status(error::FAILURE, "decompresses to " + std::to_string(produced) +
                                      " bytes, stated " + std::to_string(stated_size));
  }
  return Status::OK();
}

// Meaningful only once next_bucket has returned END_OF_DATA, since the counters cover only the
// buckets read so far.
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

// Copies every field, the payload bytes included, so the TraceRecord outlives the bucket buffer
// the reader points into.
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

// The records string is reused for each bucket. next_bucket has already walked it with scan, so
// this second walk ends cleanly. Any status other than END_OF_DATA is returned as is, and out then
// keeps the buckets and records read before the fault.
Status read_trace_file(const std::string& path, TraceFileContents* out,
                       const TraceReadOptions& options) {
  *out = TraceFileContents();
  QVPTraceFileReader reader;
  Status s = reader.open(path);
  if (!s.ok()) return s;
  const QVPFileHeader* h = reader.header();
  out->header_size = get_header_size(h);
  // Rounds up to whole uint64 words, so header() gets an 8-byte aligned pointer: 103 bytes take 13
  // words, 104 bytes also 13, and the spare bytes are zero.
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
