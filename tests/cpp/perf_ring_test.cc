// The ring-buffer reader on a fake ring: every record kind, wrap-around
// copies, damaged rings, fields bounded by their record, sample types with
// fields left out, and records the helper refuses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/processpages.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/perf_check.h"

namespace qvprofiler {
namespace {

using namespace perfevent;
using qvprof_test::CpuRecord;
using Words = std::vector<uint64_t>;

constexpr uint64_t kSt = 743;  // ip tid time callchain id cpu stream_id

// Packs a perf_event_header into one word: type in the low 32 bits, misc left 0, and the size in
// bytes in the top 16 bits. `words` counts the header itself, so hdr(t, 3) encodes a 24-byte
// record.
uint64_t hdr(uint32_t type, size_t words) {
  return uint64_t{type} | (uint64_t{words * 8} << 48);
}
// Puts `lo` in the low half and `hi` in the high half, which is how pid/tid and cpu/reserved share
// a word when read back on a little-endian machine.
uint64_t pair(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

// Sample-identity fields of sample type 743.
Words identity(uint32_t pid, uint32_t tid, uint64_t time, uint64_t id, uint64_t stream,
               uint32_t cpu) {
  // This is the trailer placed after every non-sample body built here. Its time of 500 or 600 and
  // its pid 11 / tid 12 are what the expected records check, not the values inside the body.
  return {pair(pid, tid), time, id, stream, pair(cpu, 0)};
}

Words finish(uint32_t type, Words body) {
  // The header's size includes the header word, so a 3-word body becomes a 32-byte record.
  body.insert(body.begin(), hdr(type, body.size() + 1));
  return body;
}

Words sample_rec(uint32_t pid, uint32_t tid, uint64_t time, uint32_t cpu, const Words& chain,
             uint64_t ip = 0x1234, uint64_t id = 77, uint64_t stream = 78) {
  // Field order follows kSt: ip, pid/tid, time, id, stream_id, cpu, then the call-chain count and
  // its entries. With an empty chain the record is 8 words (64 bytes), the size the wrap tests
  // plan around.
  Words b = {ip, pair(pid, tid), time, id, stream, pair(cpu, 0), chain.size()};
  b.insert(b.end(), chain.begin(), chain.end());
  return finish(PERF_RECORD_SAMPLE, b);
}

Words name_words(const std::string& name, bool terminate = true) {
  std::string s = name;
  // When terminated, the name gets a NUL and NUL padding. Otherwise it is padded with 'z', so no
  // NUL appears unless the caller wrote one. For example, "/lib/x.so" plus NUL is 10 bytes, padded
  // to 16 (two words), while "" and "1234567" take one word each.
  if (terminate) s.push_back('\0');
  while (s.size() % 8) s.push_back(terminate ? '\0' : 'z');
  Words w(s.size() / 8);
  memcpy(w.data(), s.data(), s.size());
  return w;
}

Words mmap_rec(const std::string& name, uint32_t cpu) {
  // The body's pid/tid is (1,1), but the translated record reports 11/12 from the trailer. The
  // file name goes between pgoff and the trailer.
  Words b = {pair(1, 1), 0x400000, 0x2000, 0x1000};
  Words n = name_words(name);
  b.insert(b.end(), n.begin(), n.end());
  Words id = identity(11, 12, 500, 77, 78, cpu);
  b.insert(b.end(), id.begin(), id.end());
  return finish(PERF_RECORD_MMAP, b);
}

Words with_identity(uint32_t type, Words body, uint32_t cpu) {
  Words id = identity(11, 12, 600, 77, 78, cpu);
  body.insert(body.end(), id.begin(), id.end());
  return finish(type, body);
}

// A fake ring: one control page and `pages` data pages.
class FakeRing {
 public:
  // Positions are masked with data_size_ - 1, so the data area must be a power of two in size.
  // Page size times 1 or 4 pages, as used here, keeps that.
  explicit FakeRing(size_t pages) : data_size_(pages * PerfSys::PageSize()) {
    len_ = data_size_ + PerfSys::PageSize();
    // An anonymous mapping starts zero-filled, so control-page fields not set here read as 0.
    mem_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ring.page = static_cast<perf_event_mmap_page*>(mem_);
    ring.page->data_size = data_size_;
    ring.data_size = data_size_;
    ring.sample_type = kSt;
  }
  ~FakeRing() { munmap(mem_, len_); }
  // Starts both positions at pos.
  void reset_at(uint64_t pos) {
    // The writer position and both control-page positions move together. A ring can therefore
    // start mid-area, or past one or more laps, without any earlier data.
    head_ = pos;
    ring.page->data_tail = pos;
    ring.page->data_head = pos;
  }
  void put(const Words& w) {
    char* data = static_cast<char*>(mem_) + PerfSys::PageSize();
    for (uint64_t word : w) {
      // Each word lands at its masked offset, so a record put near the end continues at the start
      // of the data area.
      memcpy(data + (head_ & (data_size_ - 1)), &word, 8);
      head_ += 8;
    }
  }
  // Until publish, the reader sees no new data. The release store makes the words written by put
  // visible before the new head.
  void publish() { __atomic_store_n(&ring.page->data_head, head_, __ATOMIC_RELEASE); }
  uint64_t tail() const { return ring.page->data_tail; }
  uint64_t head() const { return head_; }
  PerfRing ring;

 private:
  size_t data_size_, len_;
  void* mem_;
  uint64_t head_ = 0;
};

// A system whose allocations are counted and can be refused.
class AllocSys : public PerfSys {
 public:
  // The attempt is counted even when refused, so `mallocs` counts calls, not successful blocks.
  void* Malloc(size_t n) override {
    ++mallocs;
    last_size = n;
    return refuse ? nullptr : PerfSys::Malloc(n);
  }
  void Free(void* p) override {
    // Only non-null pointers are counted as frees, so freeing the initial null copy block does not
    // change `frees`.
    if (p) ++frees;
    PerfSys::Free(p);
  }
  int mallocs = 0, frees = 0;
  size_t last_size = 0;
  bool refuse = false;
};

struct Reader {
  // Records go from `fill` buffers of `size` bytes into `write`. Small buffers let a test make the
  // helper refuse records that do not fit.
  Reader(size_t buffers = 4, size_t size = 1 << 16) : fill(buffers, size), rh(&fill, &write) {}
  // The copy block lives across reads and may be replaced by process_pages, so it is freed once,
  // here, through the same counting system.
  ~Reader() { sys.Free(copy); }
  bool read(FakeRing* r) { return process_pages(3, &r->ring, &copy, &copy_size, &rh, &sys); }
  std::vector<CpuRecord> records() {
    // Flushing hands the partly filled buffer to `write`; without it, the last records would not
    // be drained.
    rh.flush();
    std::vector<CpuRecord> out;
    qvprof_test::DrainRecords(&write, &fill, &out);
    return out;
  }
  QVPQueue<QVPBuffer> fill, write;
  QVPBufferRecordHelper rh;
  AllocSys sys;
  void* copy = nullptr;
  size_t copy_size = 0;
};

TEST(PerfRingTest, EveryKindTranslates) {
  FakeRing fr(4);
  fr.reset_at(0);
  fr.put(sample_rec(100, 101, 1000, 3, {}));
  fr.put(sample_rec(100, 101, 1001, 5, {1, 2, 3}));
  // CPU 300 is expected as device 44, the low eight bits of 300.
  fr.put(sample_rec(100, 101, 1002, 300, {1, 2, 3, 4}));
  fr.put(sample_rec(100, 101, 1003, 0, {1, 2, 3, 4, 5}));
  fr.put(mmap_rec("", 1));
  fr.put(mmap_rec("1234567", 1));
  fr.put(mmap_rec("/lib/x.so", 2));
  fr.put(with_identity(PERF_RECORD_LOST, {99, 42}, 4));
  fr.put(with_identity(PERF_RECORD_FORK, {pair(200, 100), pair(201, 101), 5}, 6));
  fr.put(with_identity(PERF_RECORD_EXIT, {pair(200, 100), pair(201, 101), 5}, 6));
  fr.put(with_identity(PERF_RECORD_THROTTLE, {5, 77, 78}, 7));
  fr.put(with_identity(PERF_RECORD_UNTHROTTLE, {5, 77, 78}, 7));
  // Kinds that are not carried: consumed without a record.
  for (uint32_t t : {0u, 3u, 8u, 10u, 11u, 20u}) fr.put(with_identity(t, {1, 2, 3}, 0));
  fr.publish();
  Reader rd;
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_EQ(fr.tail(), fr.head());
  auto recs = rd.records();
  ASSERT_EQ(recs.size(), 12u);

  const struct {
    uint32_t kind, device, pid, tid;
    uint64_t time;
    size_t chain_slots;
    size_t payload;
  } want[] = {
      {SAMPLE, 3, 100, 101, 1000, 0, 24},  {SAMPLE, 5, 100, 101, 1001, 4, 24},
      {SAMPLE, 44, 100, 101, 1002, 4, 24}, {SAMPLE, 0, 100, 101, 1003, 6, 24},
      {MMAP, 1, 11, 12, 500, 0, 56},       {MMAP, 1, 11, 12, 500, 0, 56},
      {MMAP, 2, 11, 12, 500, 0, 64},       {LOST, 4, 11, 12, 600, 0, 24},
      {FORK, 6, 200, 201, 600, 0, 24},     {EXIT, 6, 200, 201, 600, 0, 24},
      {THROTTLE, 7, 11, 12, 600, 0, 16},   {UNTHROTTLE, 7, 11, 12, 600, 0, 16},
  };
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].hw_type, 0u);
    EXPECT_EQ(recs[i].kind, want[i].kind);
    EXPECT_EQ(recs[i].device, want[i].device);
    EXPECT_EQ(recs[i].pid, want[i].pid);
    EXPECT_EQ(recs[i].tid, want[i].tid);
    EXPECT_EQ(recs[i].timestamp, want[i].time);
    EXPECT_EQ(recs[i].chain.size(), want[i].chain_slots);
    EXPECT_EQ(recs[i].payload.size(), want[i].payload);
  }
  // Chains are stored padded with one 0 to an even length: 3 entries become 4 slots and 5 become
  // 6, while 0 and 4 stay as they are.
  EXPECT_EQ(recs[1].chain, (Words{1, 2, 3, 0}));
  EXPECT_EQ(recs[3].chain, (Words{1, 2, 3, 4, 5, 0}));
  auto s = recs[0].as<QVPPerfSample>();
  EXPECT_EQ(s.ip, 0x1234u);
  EXPECT_EQ(s.id, 77u);
  EXPECT_EQ(s.stream_id, 78u);
  auto m = recs[6].as<QVPPerfMMap>();
  EXPECT_EQ(m.id, 77u);
  EXPECT_EQ(m.addr, 0x400000u);
  EXPECT_EQ(m.len, 0x2000u);
  EXPECT_EQ(m.pgoff, 0x1000u);
  EXPECT_EQ(m.strsize, 9u);
  // The file name starts 48 bytes into the payload. strsize is the name's length without its NUL:
  // 9 for "/lib/x.so", 0 for "".
  EXPECT_STREQ(recs[6].payload.c_str() + 48, "/lib/x.so");
  EXPECT_EQ(recs[4].as<QVPPerfMMap>().strsize, 0u);
  EXPECT_EQ(recs[4].payload[48], '\0');
  EXPECT_EQ(recs[7].as<QVPPerfLost>().lost, 42u);
  EXPECT_EQ(recs[7].as<QVPPerfLost>().id, 77u);
  auto f = recs[8].as<QVPPerfExitFork>();
  EXPECT_EQ(f.ppid, 100u);
  EXPECT_EQ(f.ptid, 101u);
  EXPECT_EQ(f.stream_id, 78u);
  EXPECT_EQ(recs[10].as<QVPPerfThrottle>().id, 77u);

  // Nothing new: nothing happens.
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_TRUE(rd.records().empty());
}

TEST(PerfRingTest, WrappedRecordsAreCopiedAndTheCopyBufferGrowsOnlyWhenNeeded) {
  FakeRing fr(1);
  Reader rd;
  // The pre-allocated 64-byte block counts as the first malloc, so later counts show only growth.
  rd.copy = rd.sys.Malloc(64);
  rd.copy_size = 64;
  const uint64_t data = PerfSys::PageSize();
  // A record ending exactly at the end of the area is read in place.
  fr.reset_at(data - 8 * 8);
  fr.put(sample_rec(1, 2, 10, 0, {}));  // 8 words
  fr.publish();
  EXPECT_TRUE(rd.read(&fr));
  // No second malloc here, because a record that ends exactly at the end of the area needs no
  // copy.
  EXPECT_EQ(rd.sys.mallocs, 1);
  // A 40-word record across the end: the block grows to exactly 320 bytes.
  Words big(32, 0x5555);
  // Masked, this start is 80 bytes (10 words) before the end, so the 40-word record (8 + 32 chain
  // entries) crosses it. The 64-byte block is freed and replaced by one of exactly 320 bytes.
  fr.reset_at(2 * data - 80);
  fr.put(sample_rec(1, 2, 11, 0, big));
  fr.publish();
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_EQ(rd.copy_size, 40u * 8);
  EXPECT_EQ(rd.sys.mallocs, 2);
  EXPECT_EQ(rd.sys.last_size, 40u * 8);
  EXPECT_EQ(rd.sys.frees, 1);
  // A smaller wrapped record reuses the block.
  fr.reset_at(3 * data - 16);
  fr.put(sample_rec(1, 2, 12, 0, {1, 2, 3}));
  fr.publish();
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_EQ(rd.copy_size, 40u * 8);
  EXPECT_EQ(rd.sys.mallocs, 2);
  auto recs = rd.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].chain.empty());
  EXPECT_EQ(recs[1].chain, big);
  EXPECT_EQ(recs[2].chain, (Words{1, 2, 3, 0}));
  EXPECT_EQ(recs[2].timestamp, 12u);
}

TEST(PerfRingTest, NoCopyBufferSkipsTheWrappedRecordOnly) {
  FakeRing fr(1);
  Reader rd;
  rd.sys.refuse = true;
  // The first record starts 16 bytes before the end and needs a copy that is refused. It is
  // counted in `skipped` and consumed, and the next record (time 11) is still read.
  fr.reset_at(PerfSys::PageSize() - 16);
  fr.put(sample_rec(1, 2, 10, 0, {1, 2, 3}));
  fr.put(sample_rec(1, 2, 11, 0, {}));
  fr.publish();
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_EQ(fr.tail(), fr.head());
  EXPECT_EQ(rd.copy, nullptr);
  EXPECT_EQ(rd.copy_size, 0u);
  EXPECT_EQ(fr.ring.skipped, 1u);
  auto recs = rd.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].timestamp, 11u);
}

TEST(PerfRingTest, DamagedRingsEndTheirReadingWithOneError) {
  struct Case {
    const char* name;
    std::function<void(FakeRing*)> damage;
    size_t records_before;  // records consumed before the damage
  } cases[] = {
      {"size below 8", [](FakeRing* f) { f->put({hdr(9, 0) | (uint64_t{4} << 48)}); }, 1},
      {"size zero", [](FakeRing* f) { f->put({uint64_t{9}}); }, 1},
      {"size not a multiple of 8", [](FakeRing* f) { f->put({uint64_t{9} | (uint64_t{20} << 48), 0, 0}); }, 1},
      {"size past head", [](FakeRing* f) { f->put({hdr(9, 40), 1, 2}); }, 1},
      {"data size differs", [](FakeRing* f) { f->ring.page->data_size *= 2; }, 0},
      {"head far beyond tail", [](FakeRing* f) { f->put(Words(1024, 0)); }, 0},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr(
        [&] {
          FakeRing fr(1);
          fr.reset_at(0);
          fr.put(sample_rec(1, 2, 10, 0, {1}));
          const uint64_t good_end = fr.head();
          c.damage(&fr);
          fr.publish();
          Reader rd;
          EXPECT_FALSE(rd.read(&fr));
          // A second read also fails without logging again: the ring stays broken, and the message
          // count below is exactly one.
          EXPECT_FALSE(rd.read(&fr));
          EXPECT_TRUE(fr.ring.broken);
          // The tail stops after the good record when the damage follows it, and stays at 0 when
          // nothing could be read.
          EXPECT_EQ(fr.tail(), c.records_before ? good_end : 0u);
          EXPECT_EQ(rd.records().size(), c.records_before);
        },
        &err))
        << c.name;
    EXPECT_EQ(qvprof_test::CountOccurrences(err, "is damaged"), 1u) << c.name << ": " << err;
  }
}

// parse_event on a heap block of exactly the record's size: a read past
// the record is caught by AddressSanitizer.
std::vector<CpuRecord> parse_exact(const Words& w, uint64_t st, bool* sound) {
  QVPQueue<QVPBuffer> fill(2, 1 << 16), write;
  std::vector<CpuRecord> out;
  {
    QVPBufferRecordHelper rh(&fill, &write);
    std::unique_ptr<uint64_t[]> block(new uint64_t[w.size()]);
    memcpy(block.get(), w.data(), w.size() * 8);
    *sound = parse_event(0, st, reinterpret_cast<const perf_event_header*>(block.get()), &rh);
    rh.flush();
  }
  qvprof_test::DrainRecords(&write, &fill, &out);
  return out;
}

TEST(PerfRingTest, FieldsAreBoundedByTheirRecord) {
  bool sound = true;
  // A call chain claiming 1000 addresses in a record that holds 3.
  Words s = sample_rec(1, 2, 10, 0, {1, 2, 3});
  // Word 7 is the call-chain count (header, ip, pid/tid, time, id, stream_id, cpu come first). The
  // record is still written, using only the three entries present, padded to 4.
  s[7] = 1000;
  auto recs = parse_exact(s, kSt, &sound);
  EXPECT_FALSE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].chain, (Words{1, 2, 3, 0}));

  // A call chain count whose bytes would wrap a 64-bit size.
  s[7] = ~uint64_t{0};
  recs = parse_exact(s, kSt, &sound);
  EXPECT_FALSE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].chain.size(), 4u);

  // An unterminated file name: cut where the identity fields start.
  Words m = {pair(1, 1), 0x400000, 0x2000, 0};
  // Sixteen letters with no NUL fill exactly two words. The name is cut where the trailer begins;
  // the payload is 48 fixed bytes plus 24 (16 name bytes and a NUL padded to 8).
  Words n = name_words("abcdefghijklmnop", false);
  m.insert(m.end(), n.begin(), n.end());
  Words id = identity(11, 12, 500, 77, 78, 1);
  m.insert(m.end(), id.begin(), id.end());
  recs = parse_exact(finish(PERF_RECORD_MMAP, m), kSt, &sound);
  EXPECT_FALSE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].as<QVPPerfMMap>().strsize, 16u);
  EXPECT_EQ(recs[0].payload.size(), 48u + 24u);
  EXPECT_EQ(std::string(recs[0].payload.c_str() + 48), "abcdefghijklmnop");

  // Records too short for their fixed fields write nothing.
  const Words shorts[] = {finish(PERF_RECORD_SAMPLE, {1, 2}), finish(PERF_RECORD_MMAP, {1, 2, 3}),
                          finish(PERF_RECORD_LOST, {1}), finish(PERF_RECORD_FORK, {1, 2, 3, 4}),
                          finish(PERF_RECORD_THROTTLE, {1})};
  for (const Words& w : shorts) {
    recs = parse_exact(w, kSt, &sound);
    // The low 16 bits of the header word give the record type, so a failure names which short
    // record it was.
    EXPECT_FALSE(sound) << (w[0] & 0xFFFF);
    EXPECT_TRUE(recs.empty()) << (w[0] & 0xFFFF);
  }
}

TEST(PerfRingTest, SamplesAreDecodedByTheirEventsSampleType) {
  bool sound = false;
  // Only ip, tid and the call chain: time, ids and cpu are written as 0.
  const uint64_t st1 = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_CALLCHAIN;
  // Without PERF_SAMPLE_TIME, ID or CPU, the fields go ip, pid/tid, count 2, then entries 10 and
  // 11. An even-length chain gets no padding.
  auto recs = parse_exact(finish(PERF_RECORD_SAMPLE, {0xAB, pair(5, 6), 2, 10, 11}), st1, &sound);
  EXPECT_TRUE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pid, 5u);
  EXPECT_EQ(recs[0].tid, 6u);
  EXPECT_EQ(recs[0].timestamp, 0u);
  EXPECT_EQ(recs[0].device, 0u);
  EXPECT_EQ(recs[0].chain, (Words{10, 11}));
  EXPECT_EQ(recs[0].as<QVPPerfSample>().ip, 0xABu);
  EXPECT_EQ(recs[0].as<QVPPerfSample>().id, 0u);

  // Identifier first, address and period walked past.
  const uint64_t st2 = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID |
                       PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR | PERF_SAMPLE_CPU |
                       PERF_SAMPLE_PERIOD | PERF_SAMPLE_CALLCHAIN;
  // Words read: identifier 99, ip, pid/tid, time 777, addr (skipped), cpu 2, period (skipped),
  // then a one-entry chain padded to {42, 0}.
  recs = parse_exact(
      finish(PERF_RECORD_SAMPLE, {99, 0xCD, pair(5, 6), 777, 0xDEAD, pair(2, 0), 1000, 1, 42}),
      st2, &sound);
  EXPECT_TRUE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].timestamp, 777u);
  EXPECT_EQ(recs[0].device, 2u);
  EXPECT_EQ(recs[0].chain, (Words{42, 0}));
  EXPECT_EQ(recs[0].as<QVPPerfSample>().id, 99u);

  // The identity trailer follows the sample type too: tid, time and
  // identifier only.
  const uint64_t st3 = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_IDENTIFIER |
                       PERF_SAMPLE_CALLCHAIN;
  // Body: id 1, lost 9. Trailer: pid/tid, time 55, identifier 66. The record's id comes from the
  // trailer (66), not from the body, as in the earlier test where 77 wins over 99.
  recs = parse_exact(finish(PERF_RECORD_LOST, {1, 9, pair(3, 4), 55, 66}), st3, &sound);
  EXPECT_TRUE(sound);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pid, 3u);
  EXPECT_EQ(recs[0].timestamp, 55u);
  EXPECT_EQ(recs[0].device, 0u);
  EXPECT_EQ(recs[0].as<QVPPerfLost>().id, 66u);
  EXPECT_EQ(recs[0].as<QVPPerfLost>().lost, 9u);
}

TEST(PerfRingTest, RefusedRecordsAreConsumedAndCounted) {
  FakeRing fr(1);
  fr.reset_at(0);
  // 96-byte trace records do not fit 64-byte buffers.
  for (int i = 0; i < 5; ++i) fr.put(sample_rec(1, 2, 10 + i, 0, {1, 2, 3, 4, 5}));
  fr.put(sample_rec(1, 2, 20, 0, {}));  // 48 bytes: fits
  fr.publish();
  Reader rd(4, 64);
  EXPECT_TRUE(rd.read(&fr));
  EXPECT_EQ(fr.tail(), fr.head());
  EXPECT_EQ(rd.rh.dropped_records(), 5u);
  auto recs = rd.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].timestamp, 20u);
}

}  // namespace
}  // namespace qvprofiler
