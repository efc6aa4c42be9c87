/*
 * Checks the raw trace file format end to end: the header with its length-prefixed texts, the
 * bucket writer that compresses a buffer of records with zlib behind a 32-byte bucket header, the
 * record walker over a buffer, and the readers that load a whole file or walk it bucket by bucket.
 * OwnedBuffer builds buffers of records in memory, and Env subclasses override Write to produce
 * short, stalled and interrupted writes. make_file produces a valid two-bucket file that later
 * tests damage byte by byte. Several tests use exact-size heap copies so that ASan catches any
 * read past the end.
 */
#include "qvprof/io/qvpfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace qvprofiler {
namespace {

using qvprof_test::ReadFile;
using qvprof_test::TempDir;
using qvprof_test::WriteFile;

// A heap buffer of the given usable size, 8-byte aligned.
struct OwnedBuffer {
  // A vector of uint64_t gives 8-byte alignment; its element count rounds the QVPBuffer header
  // plus len up to whole zeroed 8-byte words.
  explicit OwnedBuffer(size_t len) : storage((sizeof(QVPBuffer) + len + 7) / 8, 0) {
    buf()->len_buffer = static_cast<uint32_t>(len);
    buf()->num_bytes = 0;
  }
  QVPBuffer* buf() { return reinterpret_cast<QVPBuffer*>(storage.data()); }
  // Appends one record; payload bytes are filled with `fill`.
  void add(uint64_t ts, uint32_t word, uint16_t chain, uint16_t payload, char fill = 'x') {
    QVPBuffer* b = buf();
    // Records are packed back to back, each starting at the buffer's current byte count.
    QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
    r->timestamp = ts;
    r->event_type = word;
    r->pid = 11;
    r->tid = 22;
    r->call_chain_size = chain;
    r->payload_size = payload;
    // The call chain follows the record's fixed part at 16 bytes per entry, and the payload
    // follows the chain; record_size(0, 8) is 32, so the fixed part is 24 bytes.
    CallChain* c = reinterpret_cast<CallChain*>(r->data);
    for (uint16_t i = 0; i < chain; ++i) c[i] = CallChain{0x1000u + i, 0x2000u + i};
    std::memset(r->data + 16 * chain, fill, payload);
    b->num_bytes += static_cast<uint32_t>(record_size(chain, payload));
  }
  std::vector<uint64_t> storage;
};

int open_new(const std::string& path) {
  // Creates the file or empties an existing one, opened for reading and writing and closed on
  // exec.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
}

TEST(FileHeaderTest, ByteExactLayoutForFiveTextBytes) {
  // The getters below read the four texts back in this order; their lengths 1, 0, 2 and 2 add up
  // to the five text bytes.
  FileHeaderPtr h = new_file_header("C", "", "h1", "i2");
  h->compression = 1000001;
  h->start_time = 0x0102030405060708ull;
  h->pid = 4242;
  ASSERT_EQ(get_header_payload_size(h.get()), 5u);
  // 93 is 88 bytes that do not depend on the texts plus the five text bytes.
  ASSERT_EQ(get_header_size(h.get()), 93u);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(h.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "QVPRAWDF");
  uint32_t u32;
  uint64_t u64;
  uint16_t u16;
  std::memcpy(&u32, p + 8, 4);
  EXPECT_EQ(u32, 3u);
  std::memcpy(&u32, p + 12, 4);
  EXPECT_EQ(u32, 1000001u);
  std::memcpy(&u64, p + 16, 8);
  EXPECT_EQ(u64, 1u);
  std::memcpy(&u64, p + 24, 8);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  std::memcpy(&u32, p + 48, 4);
  EXPECT_EQ(u32, 4242u);
  // Five 16-bit length fields start at offset 72; the fifth belongs to no text passed here and
  // stays 0.
  const uint16_t lens[5] = {1, 0, 2, 2, 0};
  for (int i = 0; i < 5; ++i) {
    std::memcpy(&u16, p + 72 + 2 * i, 2);
    EXPECT_EQ(u16, lens[i]) << "length field " << i;
  }
  // The texts are stored back to back from offset 82 without separators, so they end at 87 and the
  // remaining bytes up to 93 must be zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 82, 5), "Ch1i2");
  for (int i = 87; i < 93; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;

  EXPECT_EQ(get_cpu_model_id(h.get()), "C");
  EXPECT_EQ(get_jobuid(h.get()), "");
  EXPECT_EQ(get_hostname(h.get()), "h1");
  EXPECT_EQ(get_instance_type(h.get()), "i2");

  // The first bucket follows the header at offset 93.
  TempDir dir;
  const std::string path = dir.file("t.qvpraw");
  int fd = open_new(path);
  ASSERT_GE(fd, 0);
  // The header is written raw, so the bucket written next starts exactly at its end.
  ASSERT_EQ(::write(fd, h.get(), 93), 93);
  OwnedBuffer b(256);
  b.add(77, QVPRecordEventType::pack(ANNOTATION, 3, 1), 0, 8);
  QVPBucketWriter w(fd, 1);
  ASSERT_TRUE(w.write_bucket(b.buf()).ok());
  ::close(fd);
  TraceFileContents tf;
  TraceReadOptions no_totals;
  // The header's bucket totals are never updated after the bucket is written, so that check is
  // turned off.
  no_totals.check_header_totals = false;
  ASSERT_TRUE(read_trace_file(path, &tf, no_totals).ok());
  ASSERT_EQ(tf.buckets.size(), 1u);
  EXPECT_EQ(tf.buckets[0].offset, 93u);
  // The reader keeps the file's first 93 bytes exactly as they were written.
  EXPECT_EQ(tf.header_bytes(), std::string(reinterpret_cast<const char*>(p), 93));
}

TEST(FileHeaderTest, AllTextsRoundTripAndOverlongTextIsCut) {
  const std::string big(70000, 'j');
  FileHeaderPtr h = new_file_header("Model X", big, "node-1", "ml.p4d");
  // Each text length is a 16-bit field, so the 70000-byte job uid is cut to 65535 bytes.
  EXPECT_EQ(h->job_uid_size, 65535);
  EXPECT_EQ(get_jobuid(h.get()), big.substr(0, 65535));
  EXPECT_EQ(get_cpu_model_id(h.get()), "Model X");
  EXPECT_EQ(get_hostname(h.get()), "node-1");
  EXPECT_EQ(get_instance_type(h.get()), "ml.p4d");
  EXPECT_EQ(get_header_size(h.get()), 88u + 7 + 65535 + 6 + 6);

  FileHeaderPtr copy = copy_file_header(h.get(), get_header_size(h.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::memcmp(copy.get(), h.get(), get_header_size(h.get())), 0);
  // A copy is refused when the given size is even one byte short of the header's own size.
  EXPECT_FALSE(copy_file_header(h.get(), get_header_size(h.get()) - 1));
}

TEST(FileHeaderTest, DumpText) {
  // A null header is rejected with FAILED_PRECONDITION rather than dumped.
  EXPECT_EQ(dump_qvpfile_header(nullptr, std::cout).code(), error::FAILED_PRECONDITION);
  FileHeaderPtr h = new_file_header("", "job", "host", "inst");
  h->compression = 1000001;
  h->num_buckets = 7;
  std::ostringstream os;
  ASSERT_TRUE(dump_qvpfile_header(h.get(), os).ok());
  const std::string t = os.str();
  // rfind at position 0 checks that the dump starts with exactly this prefix.
  EXPECT_EQ(t.rfind("\tMagic= 'QVPRAWDF'\n\tQVPVersion=          3,\n\tcompression= 1000001,\n", 0),
            0u)
      << t;
  EXPECT_NE(t.find("num_buckets= 7,\n"), std::string::npos);
  // An empty CPU model text leaves its line out of the dump entirely.
  EXPECT_EQ(t.find("CPU Model Name"), std::string::npos);
  EXPECT_NE(t.find("reserved= 0,\n\tJob UID= 'job'\n\tHostname= \"host\"\n\tInstance Type= \"inst\"\n"),
            std::string::npos)
      << t;
}

TEST(BucketReaderTest, WalksRecordsAndStopsAtCorruptSizes) {
  OwnedBuffer b(512);
  b.add(30, 1, 0, 8);   // 32 bytes
  b.add(10, 2, 3, 0);   // 72 bytes
  b.add(20, 3, 1, 56);  // 96 bytes
  ASSERT_EQ(b.buf()->num_bytes, 200u);
  // Record sizes 32, 72 and 96 place the records at offsets 0, 32 and 104.
  QVPBucketReader r(b.buf()->record_buffer, 200);
  QVPRecordReader rec;
  std::vector<size_t> offsets;
  while (r.next(&rec)) offsets.push_back(rec.offset());
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 32, 104}));
  EXPECT_TRUE(r.status().ok());
  uint64_t n, lo, hi;
  // scan returns the record count and the smallest and largest timestamp; these come from records
  // 2 and 1, so the order of records does not matter.
  ASSERT_TRUE(QVPBucketReader::scan(b.buf()->record_buffer, 200, &n, &lo, &hi).ok());
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(lo, 10u);
  EXPECT_EQ(hi, 30u);

  // Exact-size heap copies so that any read past the end is caught by ASan.
  struct Case {
    const char* name;
    size_t size;
    uint16_t bad_payload;  // payload size written into record 2, or 0 to keep
    uint64_t whole_records;
  };
  // Whole records expected: a payload size of 60000 in record 2 runs far past 200 bytes, leaving
  // 2. Ten zero bytes after 200 are too few for a record header, leaving all 3. Cutting at 190
  // ends inside record 2, which spans 104 to 200, leaving 2.
  const Case cases[] = {
      {"record runs past the end", 200, 60000, 2},
      {"partial record header at the end", 200 + 10, 0, 3},
      {"last record cut short", 190, 0, 2},
  };
  for (const Case& c : cases) {
    // Copies at most the 200 valid bytes, then zero-pads the copy up to the case's size.
    std::vector<char> copy(b.buf()->record_buffer, b.buf()->record_buffer + std::min<size_t>(c.size, 200));
    copy.resize(c.size, 0);
    // Offset 22 within the record at 104 is its payload_size field, as OwnedBuffer::add writes it.
    if (c.bad_payload != 0) std::memcpy(copy.data() + 104 + 22, &c.bad_payload, 2);
    std::unique_ptr<char[]> exact(new char[c.size]);
    std::memcpy(exact.get(), copy.data(), c.size);
    Status s = QVPBucketReader::scan(exact.get(), c.size, &n, &lo, &hi);
    // Every case ends with FAILURE, yet n still counts the whole records found before the fault.
    EXPECT_EQ(s.code(), error::FAILURE) << c.name;
    EXPECT_EQ(n, c.whole_records) << c.name;
  }
}

// Env whose writes of more than 1 KiB write only half (a short write).
// Writes half of a large request, then makes no progress on the rest.
class ShortWriteEnv : public Env {
 public:
  ssize_t Write(int fd, const void* buf, size_t n) override {
    // The call right after a halved write makes no progress at all.
    if (stalled_) {
      stalled_ = false;
      return 0;
    }
    if (n > 1024) {
      stalled_ = true;
      return Env::Write(fd, buf, n / 2);
    }
    return Env::Write(fd, buf, n);
  }

 private:
  bool stalled_ = false;
};

// Moves at most `chunk` bytes per call and is interrupted every third call,
// as write(2) does for a bucket of 2 GiB or more (one call moves at most
// 2,147,479,552 bytes) and under signals.
class ChunkedWriteEnv : public Env {
 public:
  explicit ChunkedWriteEnv(size_t chunk) : chunk_(chunk) {}
  ssize_t Write(int fd, const void* buf, size_t n) override {
    ++calls;
    // Every third call fails with EINTR before moving any byte, so the writer has to retry it.
    if (calls % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return Env::Write(fd, buf, std::min(n, chunk_));
  }
  int calls = 0;

 private:
  size_t chunk_;
};

TEST(BucketWriterTest, CountersForOneRecordAndEmptyBuffer) {
  TempDir dir;
  int fd = open_new(dir.file("b"));
  ASSERT_GE(fd, 0);
  QVPBucketWriter w(fd, 1);
  OwnedBuffer empty(64);
  // An empty buffer is accepted and writes neither a bucket header nor data.
  EXPECT_TRUE(w.write_bucket(empty.buf()).ok());
  EXPECT_EQ(w.get_written_bytes(), 0u);
  EXPECT_EQ(w.get_uncompressed_bytes(), 0u);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);

  OwnedBuffer one(64);
  one.add(123456789, 5, 0, 8);
  ASSERT_TRUE(w.write_bucket(one.buf()).ok());
  EXPECT_EQ(w.get_max_bucket_size(), 40u);
  // 64 matches the 32-byte bucket header plus the 32 uncompressed record bytes.
  EXPECT_EQ(w.get_uncompressed_bytes(), 64u);
  EXPECT_EQ(w.get_total_records_written(), 1u);
  EXPECT_EQ(static_cast<off_t>(w.get_written_bytes()), lseek(fd, 0, SEEK_END));
  QVPFileBucket bh;
  // The bucket header is the first 32 bytes of the file and holds the records' time range, count
  // and sizes.
  ASSERT_EQ(pread(fd, &bh, sizeof(bh), 0), 32);
  EXPECT_EQ(bh.tmin, 123456789u);
  EXPECT_EQ(bh.tmax, 123456789u);
  EXPECT_EQ(bh.number_of_records_in_bucket, 1u);
  EXPECT_EQ(bh.uncompressed_size, 32u);
  EXPECT_EQ(w.get_max_compressed_size(), bh.compressed_size);
  ::close(fd);
}

TEST(BucketWriterTest, CompressionLevelsAndInvalidLevel) {
  OwnedBuffer b(8192);
  // 100 records of 80 bytes each (24 + 16 + 40), 8000 bytes in all, filled with 'a' so that they
  // compress well.
  for (int i = 0; i < 100; ++i) b.add(i, 1, 1, 40, 'a');  // compressible
  struct Case {
    uint32_t setting;
    bool stored;       // level 0: stored blocks, no size reduction
    int second_byte;   // zlib header's second byte, -1 to skip
  };
  // The level is the setting modulo 1000000: 0 and 1000000 both give level 0, stored blocks that
  // grow the data, while 1000001 gives level 1 and 1000009 level 9. zlib's header byte 0x78 is
  // followed by 0x01 for levels 0 and 1 and by 0xDA for level 9.
  const Case cases[] = {{0, true, 0x01}, {1000000, true, 0x01}, {1000001, false, 0x01},
                        {1000009, false, 0xDA}};
  for (const Case& c : cases) {
    TempDir dir;
    int fd = open_new(dir.file("b"));
    QVPBucketWriter w(fd, static_cast<int>(c.setting % 1000000));
    ASSERT_TRUE(w.write_bucket(b.buf()).ok()) << c.setting;
    std::string bytes = ReadFile(dir.file("b"));
    QVPFileBucket bh;
    std::memcpy(&bh, bytes.data(), 32);
    EXPECT_EQ(bh.compressed_size > bh.uncompressed_size, c.stored) << c.setting;
    EXPECT_EQ(static_cast<unsigned char>(bytes[32]), 0x78) << c.setting;
    EXPECT_EQ(static_cast<unsigned char>(bytes[33]), c.second_byte) << c.setting;
    ::close(fd);
  }

  TempDir dir;
  int fd = open_new(dir.file("b"));
  QVPBucketWriter w(fd, 10);  // setting 1000010: not a zlib level
  Status s = w.write_bucket(b.buf());
  // A failed compression writes nothing and counts the whole bucket and its 100 records as lost.
  EXPECT_EQ(s, Status(error::FAILURE, "Compression of the buffer failed!"));
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  EXPECT_EQ(w.get_lost_buckets(), 1u);
  EXPECT_EQ(w.get_lost_records(), 100u);
  EXPECT_EQ(w.get_total_records_written(), 0u);
  EXPECT_EQ(w.get_max_bucket_size(), 0u);
  ::close(fd);
}

TEST(BucketWriterTest, ShortWriteIsCutBackAndNotCounted) {
  TempDir dir;
  const std::string path = dir.file("b");
  int fd = open_new(path);
  ShortWriteEnv env;
  QVPBucketWriter w(fd, 0, &env);
  OwnedBuffer small(256);
  small.add(1, 1, 0, 8);
  ASSERT_TRUE(w.write_bucket(small.buf()).ok());
  const off_t good_end = lseek(fd, 0, SEEK_END);
  OwnedBuffer big(4096);
  // 30 records of 128 bytes make 3840 bytes; stored at level 0 the bucket is over 1 KiB, so the
  // env writes half of it and then stalls.
  for (int i = 0; i < 30; ++i) big.add(100 + i, 1, 0, 104, static_cast<char>(i));
  Status s = w.write_bucket(big.buf());
  EXPECT_EQ(s, Status(error::FAILURE, "write call failed to write expected bytes!"));
  // The half-written bucket is cut away: both the file's end and the descriptor's position go back
  // to the end of the first bucket.
  EXPECT_EQ(lseek(fd, 0, SEEK_END), good_end);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), good_end);
  EXPECT_EQ(w.get_total_records_written(), 1u);
  EXPECT_EQ(w.get_lost_buckets(), 1u);
  EXPECT_EQ(w.get_lost_records(), 30u);
  EXPECT_EQ(w.get_first_failure(), "write call failed to write expected bytes!");
  // The next bucket lands right after the last complete one.
  ASSERT_TRUE(w.write_bucket(small.buf()).ok());
  // Only complete buckets count as written bytes, so the counter still matches the file size.
  EXPECT_EQ(static_cast<off_t>(w.get_written_bytes()), lseek(fd, 0, SEEK_END));
  ::close(fd);
}

// A bucket that takes many short and interrupted writes is written whole
// and counted; it reads back like any other.
TEST(BucketWriterTest, ShortAndInterruptedWritesAreContinued) {
  TempDir dir;
  const std::string path = dir.file("chunks");
  int fd = open_new(path);
  // Each bucket of about 3.9 KB needs at least six successful 700-byte writes, and every third
  // call fails, so two buckets take well over 12 calls.
  ChunkedWriteEnv env(700);
  QVPBucketWriter w(fd, 0, &env);  // stored blocks: about 4 KB per bucket
  OwnedBuffer big(4096);
  for (int i = 0; i < 30; ++i) big.add(100 + i, 1, 0, 104, static_cast<char>(i));
  ASSERT_TRUE(w.write_bucket(big.buf()).ok());
  ASSERT_TRUE(w.write_bucket(big.buf()).ok());
  EXPECT_GT(env.calls, 12);
  EXPECT_EQ(w.get_lost_buckets(), 0u);
  EXPECT_EQ(w.get_total_records_written(), 60u);
  EXPECT_EQ(static_cast<off_t>(w.get_written_bytes()), lseek(fd, 0, SEEK_END));
  ::close(fd);
  const std::string bytes = ReadFile(path);
  size_t off = 0;
  for (int bucket = 0; bucket < 2; ++bucket) {
    QVPFileBucket b;
    ASSERT_LE(off + sizeof(b), bytes.size());
    std::memcpy(&b, bytes.data() + off, sizeof(b));
    EXPECT_EQ(b.number_of_records_in_bucket, 30u);
    EXPECT_EQ(b.uncompressed_size, big.buf()->num_bytes);
    // Each bucket's compressed data starts right after its 32-byte header and must inflate to
    // exactly the buffer's records.
    std::string out(b.uncompressed_size, '\0');
    uLongf out_len = out.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &out_len,
                         reinterpret_cast<const Bytef*>(bytes.data() + off + 32),
                         b.compressed_size),
              Z_OK);
    EXPECT_EQ(out, std::string(big.buf()->record_buffer, big.buf()->num_bytes));
    off += 32 + b.compressed_size;
  }
  // The two buckets together account for every byte of the file, with nothing left over.
  EXPECT_EQ(off, bytes.size());
}

// When a partial bucket cannot be cut away (here: the descriptor is a pipe,
// which cannot be truncated), no later bucket is appended behind it: each is
// counted as lost without a write.
TEST(BucketWriterTest, NothingIsAppendedBehindAPartialBucketThatCannotBeCut) {
  class CountingShortWriteEnv : public ShortWriteEnv {
   public:
    ssize_t Write(int fd, const void* buf, size_t n) override {
      ++writes;
      return ShortWriteEnv::Write(fd, buf, n);
    }
    int writes = 0;
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CountingShortWriteEnv env;
  QVPBucketWriter w(fds[1], 0, &env);
  OwnedBuffer big(4096);
  for (int i = 0; i < 30; ++i) big.add(100 + i, 1, 0, 104, static_cast<char>(i));
  EXPECT_FALSE(w.write_bucket(big.buf()).ok());
  EXPECT_EQ(env.writes, 2);  // half of the bucket, then no progress
  OwnedBuffer small(256);
  small.add(1, 1, 0, 8);
  // The pipe cannot be truncated behind the half-written bucket, so this bucket is refused without
  // any call to Write.
  Status s = w.write_bucket(small.buf());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("partial bucket"), std::string::npos) << s.message();
  EXPECT_EQ(env.writes, 2) << "a bucket was appended behind the partial one";
  EXPECT_EQ(w.get_lost_buckets(), 2u);
  // 31 lost records are the 30 of the big bucket plus the 1 of the small one.
  EXPECT_EQ(w.get_lost_records(), 31u);
  EXPECT_EQ(w.get_total_records_written(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A valid two-bucket file to corrupt.
std::string make_file(const std::string& path) {
  FileHeaderPtr h = new_file_header("cpu", "job", "host", "inst");
  int fd = open_new(path);
  EXPECT_EQ(::write(fd, h.get(), get_header_size(h.get())),
            static_cast<ssize_t>(get_header_size(h.get())));
  // The buckets go right after the header, whose totals are not yet known at this point.
  QVPBucketWriter w(fd, 1);
  OwnedBuffer b(1024);
  // Annotation records whose event types cycle through 0 to 3, each with one call-chain entry and
  // 16 payload bytes.
  for (int i = 0; i < 10; ++i) b.add(1000 + i, QVPRecordEventType::pack(ANNOTATION, 0, i % 4), 1, 16);
  EXPECT_TRUE(w.write_bucket(b.buf()).ok());
  EXPECT_TRUE(w.write_bucket(b.buf()).ok());
  // With both buckets written, the header gets the bucket count and the largest sizes and is
  // rewritten in place at offset 0, so the reader's totals check passes.
  h->num_buckets = 2;
  h->max_bucket_size = w.get_max_compressed_size();
  h->max_uncompressed_size = w.get_max_bucket_size();
  EXPECT_EQ(pwrite(fd, h.get(), get_header_size(h.get()), 0),
            static_cast<ssize_t>(get_header_size(h.get())));
  ::close(fd);
  return ReadFile(path);
}

TEST(TraceFileReaderTest, ReadsValidFileAndRejectsEachCorruption) {
  TempDir dir;
  const std::string path = dir.file("good.qvpraw");
  const std::string good = make_file(path);
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(path, &tf).ok());
  EXPECT_EQ(tf.records.size(), 20u);
  EXPECT_EQ(tf.hostname, "host");
  // Record 3 has event type 3 (3 % 4) and the call-chain entry {0x1000, 0x2000}.
  EXPECT_EQ(tf.records[3].hw_type, static_cast<uint32_t>(ANNOTATION));
  EXPECT_EQ(tf.records[3].event_type, 3u);
  EXPECT_EQ(tf.records[3].call_chain.size(), 1u);
  EXPECT_EQ(tf.records[3].call_chain[0].to, 0x2000u);
  EXPECT_EQ(tf.records[3].payload, std::string(16, 'x'));
  const size_t hsize = get_header_size(tf.header());
  // The file is exactly the header plus each bucket's 32-byte header and compressed data.
  uint64_t sum = hsize;
  for (const auto& b : tf.buckets) sum += 32 + b.compressed_size;
  EXPECT_EQ(sum, good.size());

  struct Mutation {
    const char* name;
    std::string (*apply)(std::string, size_t hsize);
  };
  // h + 16 is the first bucket header's record count, h + 28 a byte of its stated size, h + 37
  // lies in its compressed data, 60 is the file header's bucket count and 77 falls among its text
  // lengths.
  const Mutation mutations[] = {
      {"truncated by one byte", [](std::string s, size_t) { return s.substr(0, s.size() - 1); }},
      {"trailing garbage", [](std::string s, size_t) { return s + "abcde"; }},
      {"bad magic", [](std::string s, size_t) { s[0] = 'X'; return s; }},
      {"corrupt zlib data", [](std::string s, size_t h) { s[h + 32 + 5] ^= 0x55; return s; }},
      {"stated size too big",
       [](std::string s, size_t h) { s[h + 28] = static_cast<char>(s[h + 28] + 8); return s; }},
      {"record count off", [](std::string s, size_t h) { s[h + 16] += 1; return s; }},
      {"header bucket count off", [](std::string s, size_t) { s[60] += 1; return s; }},
      {"header text lengths past the end",
       [](std::string s, size_t) { s[77] = '\x7f'; return s; }},
  };
  for (const Mutation& m : mutations) {
    const std::string bad = dir.file("bad.qvpraw");
    WriteFile(bad, m.apply(good, hsize));
    // The same tf is reused for every mutation; only the returned status is checked.
    EXPECT_FALSE(read_trace_file(bad, &tf).ok()) << m.name;
  }
}

// The reader on damaged files: every truncation and every flipped byte of
// the header and of the bucket headers gives an orderly result (run under
// ASan, any read past a buffer fails the test). Damage to a length or count
// field is always reported as a structural fault.
TEST(TraceFileReaderTest, SurvivesEveryTruncationAndFlippedHeaderByte) {
  TempDir dir;
  const std::string good = make_file(dir.file("good.qvpraw"));
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir.file("good.qvpraw"), &tf).ok());
  const size_t hsize = get_header_size(tf.header());
  std::vector<size_t> bucket_starts;
  for (const auto& b : tf.buckets) bucket_starts.push_back(b.offset);
  const std::string bad = dir.file("bad.qvpraw");
  // Besides loading the whole file, the bucket-by-bucket reader must open it, dump the header and
  // stop within the two buckets the file really has; guard caps at 10 a reader that never stops.
  auto check = [&](const std::string& bytes) -> Status {
    WriteFile(bad, bytes);
    TraceFileContents out;
    Status s = read_trace_file(bad, &out);
    QVPTraceFileReader reader;
    if (reader.open(bad).ok()) {
      std::ostringstream text;
      EXPECT_TRUE(dump_qvpfile_header(reader.header(), text).ok());
      TraceBucketInfo info;
      std::string records;
      int guard = 0;
      while (reader.next_bucket(&info, &records).ok() && guard < 10) ++guard;
      EXPECT_LE(guard, 2);
    }
    return s;
  };
  for (size_t len = 0; len < good.size(); ++len) {
    // Every proper prefix of the file, from empty up to one byte short, must be rejected.
    EXPECT_FALSE(check(good.substr(0, len)).ok()) << "truncated to " << len;
  }
  // Offset 60 is the header's bucket count and 72 to 81 are its text lengths; bytes 16 to 31 of
  // each bucket header, added below, hold that bucket's count and sizes.
  std::vector<size_t> length_fields = {60, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81};
  std::vector<size_t> offsets;
  for (size_t i = 0; i < hsize; ++i) offsets.push_back(i);
  for (size_t start : bucket_starts) {
    for (size_t i = 0; i < kBucketHeaderSize; ++i) offsets.push_back(start + i);
    for (size_t i = 16; i < 32; ++i) length_fields.push_back(start + i);
  }
  for (size_t off : offsets) {
    // The three masks flip the lowest bit, the highest bit and the whole byte.
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[off] = static_cast<char>(bytes[off] ^ mask);
      Status s = check(bytes);
      const bool is_length =
          std::find(length_fields.begin(), length_fields.end(), off) != length_fields.end();
      // For other bytes either result is accepted, but check has still run both readers over the
      // damaged file.
      if (is_length) {
        EXPECT_FALSE(s.ok()) << "byte " << off << " ^ " << int(mask);
      }
    }
  }
}

// A FIFO given as a trace file is refused at once instead of blocking the
// reader (bounded: the reader runs in a child that is killed after 20 s).
TEST(TraceFileReaderTest, RefusesAFifoWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.qvpraw");
  // Opening a named pipe for reading would wait for a writer, so the reader has to refuse it
  // before opening it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(qvprof_test::RunInChild(
      [&] {
        TraceFileContents tf;
        Status s = read_trace_file(fifo, &tf);
        EXPECT_EQ(s.code(), error::FAILURE);
        EXPECT_NE(s.message().find("not a regular file"), std::string::npos) << s;
      },
      20));
}

// The record walker on every single damaged byte of a buffer's records.
TEST(BucketReaderTest, StaysInsideDamagedRecordBytes) {
  OwnedBuffer b(512);
  b.add(1, 1, 0, 8);
  b.add(2, 1, 3, 16);
  b.add(3, 1, 1, 0);
  // Record sizes are 32, 88 (24 + 48 + 16) and 40 bytes, 160 in all.
  const std::string good(b.buf()->record_buffer, b.buf()->num_bytes);
  for (size_t off = 0; off < good.size(); ++off) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[off] = static_cast<char>(bytes[off] ^ mask);
      // An exact-size heap copy, so ASan sees any read past the end.
      std::vector<char> data(bytes.begin(), bytes.end());
      QVPBucketReader r(data.data(), data.size());
      QVPRecordReader rec;
      uint64_t sum = 0;
      while (r.next(&rec)) {
        // Summing every call-chain target and payload byte forces the walker's reported ranges to
        // be read, so ASan sees any access beyond the data.
        for (size_t i = 0; i < rec.call_chain_size(); ++i) sum += rec.call_chain(i).to;
        for (size_t i = 0; i < rec.payload_size(); ++i) sum += rec.payload()[i];
      }
      // However the sizes are damaged, the walker's offset never passes the end of the data.
      EXPECT_LE(r.offset(), data.size());
      (void)sum;
    }
  }
}

}  // namespace
}  // namespace qvprofiler
