/*
 * Checks the record format at byte level: record sizes, where RecordWriter places the call chain
 * and payload, the header layout, the event word, and call-chain packing. Writers here are built
 * on raw arrays with an empty owner pointer, so no buffer pool is involved. The last test writes
 * three records back to back and walks them with QVPBucketReader, checking that a record running
 * past the end stops the walk with a non-ok status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvprecord.h"

namespace qvprofiler {
namespace {

// Copies the raw bytes of the bit-field struct, so the in-memory layout is checked, not just
// word().
uint32_t word_bytes(const QVPRecordEventType& e) {
  uint32_t w;
  std::memcpy(&w, &e, sizeof w);
  return w;
}

TEST(RecordTest, SizesAndPayloadOffset) {
  // 24-byte header plus 8 payload bytes = 32; three 16-byte entries and no payload = 24 + 48 = 72.
  EXPECT_EQ(record_size(0, 8), 32u);
  EXPECT_EQ(record_size(3, 0), 72u);
  // The largest counts sum to 1114119, which still fits in 32 bits.
  EXPECT_EQ(record_size(65535, 65535), 24u + 16u * 65535u + 65535u);

  alignas(8) char buf[128] = {};
  std::shared_ptr<QVPBuffer> none;
  QVPBufferRecordHelper::RecordWriter no_chain(none, buf, 1, 0u, 2, 3, 0, 8);
  EXPECT_EQ(no_chain.get_payload_store(), buf + 24);
  // With no chain, the chain array and the payload start at the same address.
  EXPECT_EQ(static_cast<void*>(no_chain.get_callchain_array()), buf + 24);
  QVPBufferRecordHelper::RecordWriter chain(none, buf, 1, 0u, 2, 3, 2, 8);
  // Two 16-byte entries move the payload from 24 to 56.
  EXPECT_EQ(chain.get_payload_store(), buf + 24 + 32);
}

// The header is written as little-endian fields at fixed offsets.
TEST(RecordTest, HeaderBytes) {
  alignas(8) unsigned char buf[24];
  std::memset(buf, 0xAA, sizeof buf);
  std::shared_ptr<QVPBuffer> none;
  QVPBufferRecordHelper::RecordWriter w(none, buf, 0x0102030405060708ull,
                                        QVPRecordEventType::pack(ANNOTATION, 3, 1), 0x11223344,
                                        0x55667788, 0x99AA, 0xBBCC);
  // Bytes 0-7 hold the timestamp, 8-11 the event word 0x50300001, 12-15 pid, 16-19 tid, 20-21
  // call_chain_size and 22-23 payload_size. The 0xAA fill shows that every header byte is
  // overwritten.
  const unsigned char expect[24] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                    0x01, 0x00, 0x30, 0x50, 0x44, 0x33, 0x22, 0x11,
                                    0x88, 0x77, 0x66, 0x55, 0xAA, 0x99, 0xCC, 0xBB};
  EXPECT_EQ(std::memcmp(buf, expect, 24), 0);
}

TEST(RecordTest, EventWordBitFieldsMatchWholeWord) {
  struct Case {
    uint32_t hw, dev, evt, word;
  };
  // Bits 28-31 hold hw, 20-27 the device and 0-19 the event. The last case passes 0x1FF unmasked
  // to pack, so pack must cut the device to 8 bits itself.
  const Case cases[] = {
      {ANNOTATION, 3, 1, 0x50300001u},          // annotation END on CPU 3
      {ANNOTATION, 255, 0xFFFFF, 0x5FFFFFFFu},  // all low 28 bits set
      {GPU, 0, 7, 0x10000007u},
      {ANNOTATION, 0x1FF, 0, 0x5FF00000u},  // device_id keeps 8 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    QVPRecordEventType e{};
    e.event_type = c.evt & 0xFFFFF;
    e.device_id = c.dev & 0xFF;
    e.hw_type = c.hw;
    EXPECT_EQ(word_bytes(e), c.word);
    EXPECT_EQ(e.word(), c.word);
    EXPECT_EQ(QVPRecordEventType::pack(c.hw, c.dev, c.evt), c.word);
  }
  EXPECT_EQ(NUM_HW_TYPES, 6u);
  EXPECT_EQ(sizeof(QVPHardwareType), 4u);
}

TEST(RecordTest, CallChainPacking) {
  const uint64_t addrs[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
  struct Case {
    uint64_t n;
    uint32_t entries;
  };
  // Addresses pack two per entry, rounded up: 5 addresses need 3 entries, and the unpaired last
  // slot must be 0.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{5, 3}}) {
    SCOPED_TRACE(c.n);
    ASSERT_EQ(callchain_entries(c.n), c.entries);
    // The extra entry, prefilled with 0xEE, catches writes past the last entry.
    std::vector<CallChain> out(c.entries + 1, CallChain{0xEE, 0xEE});
    pack_callchain(addrs, c.n, out.data());
    for (uint64_t i = 0; i < 2 * c.entries; ++i) {
      const uint64_t got = (i % 2 == 0) ? out[i / 2].from : out[i / 2].to;
      EXPECT_EQ(got, i < c.n ? addrs[i] : 0u) << "slot " << i;
    }
    EXPECT_EQ(out[c.entries].from, 0xEEu) << "wrote past the last entry";
  }
}

TEST(RecordTest, WalkVisitsBackToBackRecords) {
  alignas(8) char buf[256] = {};
  std::shared_ptr<QVPBuffer> none;
  // 32, 72 and 96 bytes.
  QVPBufferRecordHelper::RecordWriter(none, buf, 1, 0u, 0, 0, 0, 8);
  QVPBufferRecordHelper::RecordWriter(none, buf + 32, 2, 0u, 0, 0, 3, 0);
  // Ends at 104 + 24 + 32 + 40 = 200.
  QVPBufferRecordHelper::RecordWriter(none, buf + 104, 3, 0u, 0, 0, 2, 40);
  // Walks buf[0, n) with the trace reader; returns the offsets visited and
  // whether the walk ended exactly at n.
  auto walk = [&](size_t n, std::vector<size_t>* offsets, std::vector<uint64_t>* stamps) {
    QVPBucketReader reader(buf, n);
    QVPRecordReader rec;
    while (reader.next(&rec)) {
      offsets->push_back(rec.offset());
      if (stamps) stamps->push_back(rec.timestamp());
    }
    return reader.status().ok();
  };
  std::vector<size_t> offsets;
  std::vector<uint64_t> stamps;
  EXPECT_TRUE(walk(200, &offsets, &stamps));
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 32, 104}));
  EXPECT_EQ(stamps, (std::vector<uint64_t>{1, 2, 3}));

  // A record running past the end stops the walk and reports it.
  offsets.clear();
  // The record at 104 needs bytes up to 200, past 150, so the walk stops after two records.
  EXPECT_FALSE(walk(150, &offsets, nullptr));
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 32}));
  offsets.clear();
  // The first record fits, but only 8 of the second record's 24 header bytes lie inside 40.
  EXPECT_FALSE(walk(40, &offsets, nullptr));  // partial header
  offsets.clear();
  // An empty range is a complete walk with no records.
  EXPECT_TRUE(walk(0, &offsets, nullptr));
  EXPECT_TRUE(offsets.empty());
}

}  // namespace
}  // namespace qvprofiler
