// The annotator's records, built on small queues: payload sizes and bytes,
// the clock-offset record, the correlation counter and over-long texts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpqueue.h"
#include "qvprof/qvpannotator.h"
#include "qvprof/utils/env.h"
#include "tests/support/child.h"

namespace qvprofiler {
namespace {

using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;

// Every clock read returns the next tick, so the order of the reads shows.
class TickEnv : public Env {
 public:
  uint64_t NowWallNanos() override { return ++tick; }
  uint64_t NowRawMonotonicNanos() override { return ++tick; }
  uint64_t tick = 0;
};

struct Rec {
  QVPRecordReader hdr;  // header fields (its payload pointer is not used)
  std::string payload;
};

// The records of every buffer in the write queue, in order.
std::vector<Rec> Drain(QVPQueue<QVPBuffer>* to_write, QVPQueue<QVPBuffer>* to_fill) {
  std::vector<Rec> out;
  QVPBuffer* b = nullptr;
  for (to_write->pop(&b); b != nullptr; to_write->pop(&b)) {
    EXPECT_LE(b->num_bytes, b->len_buffer);
    QVPBucketReader reader(b->record_buffer, b->num_bytes);
    QVPRecordReader r;
    while (reader.next(&r)) {
      Rec rec;
      rec.hdr = r;
      rec.payload.assign(r.payload(), r.payload_size());
      out.push_back(rec);
    }
    EXPECT_TRUE(reader.status().ok()) << reader.status().message();
    b->num_bytes = 0;
    to_fill->push(b);
  }
  return out;
}

struct Queues {
  explicit Queues(int count = 4, size_t size = 1 << 20) : fill(count, size) {}
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
};

uint64_t Correlation(const Rec& r) {
  uint64_t c;
  memcpy(&c, r.payload.data(), 8);
  return c;
}

TEST(AnnotatorTest, RecordSizesAndBytes) {
  ASSERT_TRUE(RunInChild([] {
    // Pin to one CPU so the device id can be checked.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);

    Queues q;
    QVPAnnotator ann("Annotator", &q.fill, &q.write);
    struct Case {
      std::string text;
      uint16_t payload;
    } cases[] = {{"", 16},
                 {"1234567", 16},
                 {"12345678", 24},
                 {std::string(15, 'x'), 24},
                 {std::string(16, 'y'), 32}};
    uint64_t expect_id = 0;
    for (const Case& c : cases) EXPECT_EQ(ann.annotate_begin(c.text), expect_id++);
    ann.annotate_marker("mark", 4);
    EXPECT_EQ(ann.annotate_begin("after marker", 12), expect_id++);  // a marker takes no id
    ann.annotate_end(123456789);
    ASSERT_TRUE(ann.flush().ok());

    std::vector<Rec> recs = Drain(&q.write, &q.fill);
    ASSERT_EQ(recs.size(), 1u + 5 + 1 + 1 + 1);
    EXPECT_EQ(recs[0].hdr.event_type(), annotations::TIME_MARKER);
    for (size_t i = 0; i < 5; ++i) {
      const Rec& r = recs[1 + i];
      EXPECT_EQ(r.hdr.event_type(), annotations::BEGIN);
      EXPECT_EQ(r.hdr.payload_size(), cases[i].payload) << "text length " << cases[i].text.size();
      EXPECT_EQ(Correlation(r), i);
      EXPECT_EQ(std::string(r.payload.data() + 8), cases[i].text);
    }
    const Rec& marker = recs[6];
    EXPECT_EQ(marker.hdr.event_type(), annotations::MARKER);
    EXPECT_EQ(Correlation(marker), 0u);
    EXPECT_EQ(std::string(marker.payload.data() + 8), "mark");
    const Rec& end = recs[8];
    EXPECT_EQ(end.hdr.event_type(), annotations::END);
    EXPECT_EQ(end.hdr.payload_size(), 8);
    EXPECT_EQ(Correlation(end), 123456789u);
    for (const Rec& r : recs) {
      EXPECT_EQ(r.hdr.hw_type(), ANNOTATION);
      EXPECT_EQ(r.hdr.device_id(), static_cast<uint32_t>(cpu % 256));
      EXPECT_EQ(r.hdr.call_chain_size(), 0);
      EXPECT_EQ(r.hdr.pid(), static_cast<uint32_t>(getpid()));
      EXPECT_EQ(r.hdr.tid(), static_cast<uint32_t>(syscall(SYS_gettid)));
    }
  }));
}

TEST(AnnotatorTest, ClockOffsetRecordReadsClocksInOrder) {
  Queues q;
  TickEnv env;
  auto helper = std::make_shared<QVPBufferRecordHelper>(&q.fill, &q.write);
  QVPAnnotator ann("SharedAnnotator", helper, &env);
  ASSERT_TRUE(ann.flush().ok());
  // The shared helper was flushed through the annotator: nothing is left.
  Status again = helper->flush();
  EXPECT_EQ(again.code(), error::END_OF_DATA);
  EXPECT_EQ(again.message(), "Buffer is Empty");

  std::vector<Rec> recs = Drain(&q.write, &q.fill);
  ASSERT_EQ(recs.size(), 1u);
  const Rec& r = recs[0];
  EXPECT_EQ(r.hdr.event_word(), 0x50000000u | (r.hdr.device_id() << 20) | annotations::TIME_MARKER);
  EXPECT_EQ(r.hdr.payload_size(), 256);
  EXPECT_EQ(record_size(r.hdr.call_chain_size(), r.hdr.payload_size()), 280u);
  annotations::time_marker tm;
  memcpy(&tm, r.payload.data(), sizeof(tm));
  // Timestamp first, then raw/wall pairs 0-10, then five raw, then five wall.
  uint64_t tick = 1;
  EXPECT_EQ(r.hdr.timestamp(), tick);
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(tm.monotic[i], ++tick) << i;
    EXPECT_EQ(tm.realtime[i], ++tick) << i;
  }
  for (int i = 11; i < 16; ++i) EXPECT_EQ(tm.monotic[i], ++tick) << i;
  for (int i = 11; i < 16; ++i) EXPECT_EQ(tm.realtime[i], ++tick) << i;
}

TEST(AnnotatorTest, RealClockOffsetRecordIsOrdered) {
  Queues q;
  QVPAnnotator ann("Annotator", &q.fill, &q.write);
  ASSERT_TRUE(ann.flush().ok());
  std::vector<Rec> recs = Drain(&q.write, &q.fill);
  ASSERT_EQ(recs.size(), 1u);
  annotations::time_marker tm;
  memcpy(&tm, recs[0].payload.data(), sizeof(tm));
  EXPECT_LE(recs[0].hdr.timestamp(), tm.realtime[0]);
  for (int i = 12; i < 16; ++i) {
    EXPECT_LE(tm.monotic[i - 1], tm.monotic[i]);
    EXPECT_LE(tm.realtime[i - 1], tm.realtime[i]);
  }
}

// Over-long texts are cut to the longest text that fits a record (16-bit
// payload size) and an empty buffer, with one WARNING per process.
TEST(AnnotatorTest, LongTextsAreCutWithOneWarning) {
  struct Case {
    size_t buffer_size;
    size_t text_len;
    size_t kept_len;
  } cases[] = {
      {1 << 20, 70000, 65519},  // payload limit 65528
      {1 << 20, 65519, 65519},  // exactly the limit: kept whole
      {256, 1000, 223},         // 256-byte buffers: payload 232
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&c] {
          Queues q(3, c.buffer_size);
          QVPAnnotator ann("Annotator", &q.fill, &q.write);
          const std::string text(c.text_len, 'a');
          ann.annotate_begin(text);
          ann.annotate_marker(text.data(), text.size());
          ann.flush();
          std::vector<Rec> recs = Drain(&q.write, &q.fill);
          std::vector<const Rec*> texts;
          for (const Rec& r : recs) {
            if (r.hdr.event_type() != annotations::TIME_MARKER) texts.push_back(&r);
          }
          ASSERT_EQ(texts.size(), 2u);
          for (const Rec* r : texts) {
            EXPECT_EQ(strlen(r->payload.data() + 8), c.kept_len);
            EXPECT_EQ(r->hdr.payload_size(), annotations::begin_payload_size(c.kept_len));
            EXPECT_LE(record_size(0, r->hdr.payload_size()), c.buffer_size);
          }
          // Nothing was written past a record: both buffer headers intact.
          const char* block = static_cast<const char*>(q.fill.storage());
          for (size_t i = 0; i < 3; ++i) {
            const auto* b =
                reinterpret_cast<const QVPBuffer*>(block + i * (sizeof(QVPBuffer) + c.buffer_size));
            EXPECT_EQ(b->len_buffer, c.buffer_size);
          }
        },
        &err));
    size_t warnings = 0;
    for (size_t at = err.find("LOG(WARNING)"); at != std::string::npos;
         at = err.find("LOG(WARNING)", at + 1)) {
      warnings += err.compare(err.find("| ", at) + 2, 10, "Annotation") == 0 ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.text_len > c.kept_len ? 1u : 0u) << err;
  }
}

// Buffers handed in by the caller (the fill queue owns no block and knows
// no buffer size): texts are still cut to what one record can carry.
TEST(AnnotatorTest, LongTextsAreCutOnBuffersOfUnknownSize) {
  ASSERT_TRUE(RunInChild([] {
    constexpr uint32_t kSize = 1 << 20;
    std::vector<uint64_t> block[2] = {std::vector<uint64_t>((sizeof(QVPBuffer) + kSize) / 8),
                                      std::vector<uint64_t>((sizeof(QVPBuffer) + kSize) / 8)};
    QVPQueue<QVPBuffer> fill;
    QVPQueue<QVPBuffer> write;
    for (auto& b : block) {
      auto* buf = reinterpret_cast<QVPBuffer*>(b.data());
      buf->len_buffer = kSize;
      buf->num_bytes = 0;
      fill.push(buf);
    }
    QVPAnnotator ann("Annotator", &fill, &write);
    const std::string text(70000, 'a');
    const uint64_t id = ann.annotate_begin(text);
    ann.annotate_end(id);
    ann.flush();
    std::vector<Rec> recs = Drain(&write, &fill);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].hdr.event_type(), annotations::BEGIN);
    EXPECT_EQ(strlen(recs[1].payload.data() + 8), 65519u);
    EXPECT_EQ(recs[2].hdr.event_type(), annotations::END);
    EXPECT_EQ(Correlation(recs[2]), id);
  }));
  // Buffers too small for any text record: nothing is written.
  ASSERT_TRUE(RunInChild([] {
    Queues q(2, 32);
    QVPAnnotator ann("Annotator", &q.fill, &q.write);
    ann.annotate_begin(std::string(65528, 'a'));
    EXPECT_EQ(ann.flush().code(), error::END_OF_DATA);
    EXPECT_EQ(reinterpret_cast<const QVPBuffer*>(q.fill.storage())->num_bytes, 0u);
  }));
}

// The helper's quiet switch turns the annotator off: nothing is written,
// every refused record is counted, and begin still hands out ids.
TEST(AnnotatorTest, QuietHelperWritesNothingButHandsOutIdsAndCountsDrops) {
  Queues q;
  QVPAnnotator ann("Annotator", &q.fill, &q.write);
  ann.flush();
  Drain(&q.write, &q.fill);
  ann.helper()->set_accepting(false);
  const uint64_t a = ann.annotate_begin("x");
  const uint64_t b = ann.annotate_begin(std::string(300, 'y'));  // the large-record path
  EXPECT_NE(a, b);
  ann.annotate_end(a);
  ann.annotate_marker("m", 1);
  EXPECT_EQ(ann.flush().code(), error::END_OF_DATA);
  EXPECT_EQ(ann.helper()->dropped_records(), 4u);
  ann.helper()->set_accepting(true);
  ann.annotate_end(b);
  EXPECT_TRUE(ann.flush().ok());
}

}  // namespace
}  // namespace qvprofiler
