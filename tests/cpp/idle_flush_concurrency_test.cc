#include "qvprof/qvpidleflush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/qvpfollowers.h"

namespace qvprofiler {
namespace {

using std::chrono::milliseconds;

struct Pipeline {
  QVPQueue<QVPBuffer> fill{4, 4096};
  QVPQueue<QVPBuffer> write;
  std::shared_ptr<QVPBufferRecordHelper> helper =
      std::make_shared<QVPBufferRecordHelper>(&fill, &write);

  ~Pipeline() {
    // The helper's last buffer goes to the write queue; every buffer ends
    // in the pool that owns it.
    helper.reset();
    QVPBuffer* b = nullptr;
    for (write.pop(&b); b != nullptr; write.pop(&b)) {
      b->num_bytes = 0;
      fill.push(b);
    }
  }

  bool append(int n) {
    for (int i = 0; i < n; ++i) {
      if (!helper->append_small_record(1, QVPRecordEventType{0, 0, 0}, 1, 1, 8, [](void*) {})) {
        return false;
      }
    }
    return true;
  }
  // Waits (boundedly) for a buffer to reach the write queue.
  QVPBuffer* wait_written() {
    QVPBuffer* b = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (b == nullptr && std::chrono::steady_clock::now() < until) {
      write.pop_wait(&b, milliseconds(10));
    }
    return b;
  }
};

constexpr uint32_t kRecord = 32;  // header and 8 payload bytes

TEST(RecordHelperHandOver, OnlyTheBufferAsSeen) {
  Pipeline p;
  ASSERT_TRUE(p.append(2));
  const QVPBufferRecordHelper::Fill seen = p.helper->current_fill();
  ASSERT_NE(seen.buffer, nullptr);
  EXPECT_EQ(seen.bytes, 2 * kRecord);
  ASSERT_TRUE(p.append(1));
  // A record was added since: not idle, but old enough to go with any bytes.
  EXPECT_FALSE(p.helper->hand_over_if(seen, false));
  QVPBuffer* none = nullptr;
  p.write.pop(&none);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(p.helper->hand_over_if(seen, true));
  QVPBuffer* b = nullptr;
  p.write.pop(&b);
  ASSERT_EQ(b, seen.buffer);
  EXPECT_EQ(b->num_bytes, 3 * kRecord);
  // Nothing left to hand over; the next record takes a fresh buffer.
  EXPECT_FALSE(p.helper->hand_over_if(p.helper->current_fill(), true));
  ASSERT_TRUE(p.append(1));
  EXPECT_EQ(p.helper->current_fill().bytes, kRecord);
  EXPECT_NE(p.helper->current_fill().buffer, nullptr);
  b->num_bytes = 0;
  p.fill.push(b);
}

TEST(IdleFlusher, HandsOverWhatIdleProducersLeft) {
  Pipeline p;
  QVPIdleFlusher flusher(milliseconds(5), std::chrono::hours(1));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }).ok());
  ASSERT_TRUE(p.append(3));
  QVPBuffer* b = p.wait_written();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_bytes, 3 * kRecord);
  flusher.stop();
  EXPECT_FALSE(flusher.running());
  EXPECT_EQ(flusher.handed_over(), 1u);
  b->num_bytes = 0;
  p.fill.push(b);
}

// With an activity counter, nothing is handed over for idleness until the
// counter moves (a child that never annotates leaves no file).
TEST(IdleFlusher, WaitsForActivityBeforeHandingOver) {
  Pipeline p;
  std::atomic<uint64_t> annotations{7};
  QVPIdleFlusher flusher(milliseconds(5), milliseconds(20));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }, &annotations).ok());
  ASSERT_TRUE(p.append(3));
  QVPBuffer* early = nullptr;
  p.write.pop_wait(&early, milliseconds(200));
  EXPECT_EQ(early, nullptr);
  annotations.fetch_add(1);
  QVPBuffer* b = p.wait_written();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_bytes, 3 * kRecord);
  flusher.stop();
  b->num_bytes = 0;
  p.fill.push(b);
  if (early != nullptr) {
    early->num_bytes = 0;
    p.fill.push(early);
  }
}

TEST(IdleFlusher, HandsOverAgedBuffersOfBusyProducers) {
  Pipeline p;
  // Looks every 20 ms; a buffer that gained records at every look goes once
  // it has held records for 100 ms.
  QVPIdleFlusher flusher(milliseconds(20), milliseconds(100));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }).ok());
  QVPBuffer* b = nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (b == nullptr && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(p.append(1));
    p.write.pop_wait(&b, milliseconds(1));
  }
  flusher.stop();
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->num_bytes, 0u);
  b->num_bytes = 0;
  p.fill.push(b);
}

TEST(IdleFlusher, AnswersAWriteRequestAtOnce) {
  ASSERT_TRUE(followers_table_ready());
  Pipeline p;
  // Never idle in this test: only the request hands the buffer over.
  QVPIdleFlusher flusher(std::chrono::hours(1), std::chrono::hours(1));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }).ok());
  ASSERT_TRUE(p.append(2));
  // The caller's own process is not waited for; its flusher answers all the same.
  EXPECT_EQ(write_followers(milliseconds(0)), 0);
  QVPBuffer* b = p.wait_written();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_bytes, 2 * kRecord);
  // Stop wakes the thread out of its wait.
  flusher.stop();
  b->num_bytes = 0;
  p.fill.push(b);
}

}  // namespace
}  // namespace qvprofiler
