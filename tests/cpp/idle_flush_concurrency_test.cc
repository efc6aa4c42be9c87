#include "qvprof/qvpidleflush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "tests/support/record_pipeline.h"

namespace qvprofiler {
namespace {

using qvprof_test::RecordPipeline;
using std::chrono::milliseconds;

constexpr uint32_t kRecord = RecordPipeline::kRecordBytes;

TEST(RecordHelperHandOver, OnlyTheBufferAsSeen) {
  RecordPipeline p;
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
  p.recycle(b);
}

// The next record rings the bell once, also when the helper held records
// when asked (a child's CPU records before its first annotation).
TEST(RecordHelperHandOver, TheNextRecordRingsOnce) {
  RecordPipeline p;
  std::atomic<uint32_t> bell{0};
  ASSERT_TRUE(p.helper->ring_on_next_record(&bell));
  ASSERT_TRUE(p.append(2));
  EXPECT_EQ(bell.load(), 1u);
  ASSERT_TRUE(p.append(1));
  EXPECT_EQ(bell.load(), 1u);
  EXPECT_FALSE(p.helper->ring_on_next_record(&bell));
  ASSERT_TRUE(p.append(1));
  EXPECT_EQ(bell.load(), 2u);
  // Taken back: a bell armed and then taken back is not rung.
  p.helper->flush();
  ASSERT_TRUE(p.helper->ring_on_next_record(&bell));
  p.helper->stop_ringing();
  ASSERT_TRUE(p.append(1));
  EXPECT_EQ(bell.load(), 2u);
}

TEST(IdleFlusher, HandsOverWhatIdleProducersLeft) {
  RecordPipeline p;
  QVPIdleFlusher flusher(milliseconds(5), std::chrono::hours(1));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }).ok());
  ASSERT_TRUE(p.append(3));
  QVPBuffer* b = p.wait_written();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_bytes, 3 * kRecord);
  flusher.stop();
  EXPECT_FALSE(flusher.running());
  EXPECT_EQ(flusher.handed_over(), 1u);
  p.recycle(b);
}

// Once nothing is held, the thread sleeps until the next record: however
// short its poll interval, it does not wake while the producers are idle,
// and the next record still reaches the writer.
TEST(IdleFlusher, SleepsWhileNothingIsHeld) {
  RecordPipeline p;
  QVPIdleFlusher flusher(milliseconds(1), std::chrono::hours(1));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }).ok());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(p.append(2));
    QVPBuffer* b = p.wait_written();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->num_bytes, 2 * kRecord);
    p.recycle(b);
    // Handed over; the thread goes to sleep after at most one more look.
    const uint64_t woke = flusher.wakeups();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_LE(flusher.wakeups(), woke + 1) << "round " << round;
  }
  flusher.stop();
  EXPECT_EQ(flusher.handed_over(), 3u);
}

// With an activity counter, nothing is handed over for idleness until the
// counter moves (a child that never annotates leaves no file). Records held
// before (a following child's CPU records from its fork on) do not keep the
// first annotation waiting: its record wakes the thread, and the buffer goes
// once the producers pause, with no wait for the buffer's age (an hour).
TEST(IdleFlusher, WaitsForActivityBeforeHandingOver) {
  RecordPipeline p;
  std::atomic<uint64_t> annotations{7};
  QVPIdleFlusher flusher(milliseconds(1), std::chrono::hours(1));
  ASSERT_TRUE(flusher.start({p.helper}, [] { return true; }, &annotations).ok());
  ASSERT_TRUE(p.append(3));
  QVPBuffer* early = nullptr;
  p.write.pop_wait(&early, milliseconds(200));
  EXPECT_EQ(early, nullptr);
  // An annotation: the counter moves, then its record is added.
  annotations.fetch_add(1);
  ASSERT_TRUE(p.append(1));
  QVPBuffer* b = p.wait_written();
  ASSERT_NE(b, nullptr) << "the first annotation waited for the buffer's age";
  EXPECT_EQ(b->num_bytes, 4 * kRecord);
  flusher.stop();
  p.recycle(b);
  p.recycle(early);
}

TEST(IdleFlusher, HandsOverAgedBuffersOfBusyProducers) {
  RecordPipeline p;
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
  p.recycle(b);
}

}  // namespace
}  // namespace qvprofiler
