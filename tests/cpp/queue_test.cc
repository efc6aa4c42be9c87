/*
 * Checks the queue that carves one block into fixed-size buffers and hands them out and takes them
 * back. It covers the layout of that block, FIFO order of push and pop, insertion at the front,
 * and the deleter that moves a buffer into another queue when its last shared handle goes. It also
 * covers the report printed when a queue is destroyed still holding buffers with data. Buffers
 * move between queues only as pointers, so a pool and the queues fed from it share the same
 * memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qvprof/io/qvpqueue.h"

namespace qvprofiler {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The requested size is raised to at least 24 and rounded up to a multiple of 8: 100 becomes 104,
// 25 becomes 32, and 10 becomes 24 with the warning because it is below a single record.
TEST(QueueTest, RecordBufferConstruction) {
  struct Case {
    int count;
    size_t size;
    size_t usable;
    bool warns;
  };
  const Case cases[] = {
      {3, 100, 104, false},
      {2, 10, 24, true},
      {1, 24, 24, false},
      {2, 25, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    CaptureStderr();
    QVPQueue<QVPBuffer> q(c.count, c.size);
    const std::string err = GetCapturedStderr();
    const bool warned = err.find(
                            "WARNING queue buffer size is less than a single record size! "
                            "This will not end well!") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << err;
    EXPECT_EQ(q.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(q.buffer_size(), c.usable);
    const char* block = static_cast<const char*>(q.storage());
    for (int i = 0; i < c.count; ++i) {
      QVPBuffer* b = nullptr;
      q.pop(&b);
      ASSERT_NE(b, nullptr);
      // Each buffer is an 8-byte header followed by its usable bytes, so buffer i starts at i * (8
      // + usable); for 3 x 100 that is 0, 112 and 224.
      EXPECT_EQ(reinterpret_cast<const char*>(b) - block,
                static_cast<ptrdiff_t>(i * (8 + c.usable)));
      EXPECT_EQ(b->len_buffer, c.usable);
      EXPECT_EQ(b->num_bytes, 0u);
      q.push(b);  // back at the tail: the next pop yields the next address
    }
    for (int i = 0; i < c.count; ++i) {
      QVPBuffer* b = nullptr;
      q.pop(&b);
    }
    // A non-null starting value shows that pop on an empty queue writes nullptr into the pointer
    // rather than leaving it untouched.
    QVPBuffer* none = reinterpret_cast<QVPBuffer*>(1);
    q.pop(&none);
    EXPECT_EQ(none, nullptr);
  }
}

TEST(QueueTest, ZeroBuffersOwnNoBlock) {
  // With no buffers no block is allocated, and the requested 1 MiB size is not kept either.
  QVPQueue<QVPBuffer> q(0, 1 << 20);
  EXPECT_EQ(q.storage(), nullptr);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.buffer_size(), 0u);
  QVPQueue<QVPBuffer> empty;
  EXPECT_EQ(empty.storage(), nullptr);
  EXPECT_EQ(empty.buffer_size(), 0u);
}

TEST(QueueTest, FifoPushPopSize) {
  // The pool supplies three real buffers; q starts empty and only ever holds pointers pushed into
  // it.
  QVPQueue<QVPBuffer> pool(3, 64);
  QVPQueue<QVPBuffer> q;
  QVPBuffer* b[3];
  for (auto& p : b) pool.pop(&p);
  EXPECT_TRUE(q.push(b[2]).ok());
  q.push(b[0]);
  q.push(b[1]);
  EXPECT_EQ(q.size(), 3u);
  for (QVPBuffer* want : {b[2], b[0], b[1]}) {
    QVPBuffer* got = nullptr;
    q.pop(&got);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(q.size(), 0u);
  // The buffers go back into their pool so that it holds all three again when it is destroyed.
  for (auto& p : b) pool.push(p);
}

// A 16-byte header type, to check layout and initialisation for headers other than QVPBuffer.
struct ActivityBuffer {
  uint64_t size;
  uint64_t valid_size;
};

TEST(QueueTest, InitializerConstructorCopiesHeaders) {
  // Each of the three buffers gets a copy of the given header; 1000 is already a multiple of 8, so
  // buffer i lies at i * (16 + 1000).
  QVPQueue<ActivityBuffer> q(3, 1000, ActivityBuffer{1000, 0});
  EXPECT_EQ(q.size(), 3u);
  const char* block = static_cast<const char*>(q.storage());
  for (int i = 0; i < 3; ++i) {
    ActivityBuffer* b = nullptr;
    q.pop(&b);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<const char*>(b) - block, i * (16 + 1000));
    EXPECT_EQ(b->size, 1000u);
    EXPECT_EQ(b->valid_size, 0u);
  }
}

TEST(QueueTest, DestructorReportsOnlyBuffersHoldingRecords) {
  // Only the one buffer with a non-zero byte count is reported, though the queue still holds all
  // three when it is destroyed.
  const std::string expect =
      "PID= " + std::to_string(getpid()) +
      ". Buffer Queue still had 1 unprocessed buffers with 4096 bytes of data";
  for (bool with_data : {true, false}) {
    SCOPED_TRACE(with_data);
    CaptureStderr();
    {
      QVPQueue<QVPBuffer> q(3, 8192);
      QVPBuffer* b = nullptr;
      q.pop(&b);
      b->num_bytes = with_data ? 4096 : 0;
      q.push(b);
    }
    const std::string err = GetCapturedStderr();
    if (with_data) {
      EXPECT_NE(err.find(expect), std::string::npos) << err;
    } else {
      // A queue whose buffers all hold zero bytes prints nothing at all.
      EXPECT_EQ(err, "");
    }
  }
}

TEST(QueueTest, LastHandleMovesBufferOnceAndRecycleEmptiesThem) {
  QVPQueue<QVPBuffer> fill(2, 64);
  QVPQueue<QVPBuffer> write;
  QVPBuffer* b = nullptr;
  fill.pop(&b);
  {
    // The deleter pushes the buffer into write instead of freeing it, once the last shared_ptr
    // owning it is gone.
    std::shared_ptr<QVPBuffer> h(b, QueueMover<QVPBuffer>(&write));
    std::shared_ptr<QVPBuffer> copy = h;
    h.reset();
    // copy still owns the buffer, so resetting h does not move it yet.
    EXPECT_EQ(write.size(), 0u);
    copy->num_bytes = 40;
  }
  EXPECT_EQ(write.size(), 1u);
  // recycle_all moves every buffer from write back into fill, resetting its byte count to zero and
  // placing it ahead of fill's remaining buffer.
  recycle_all(&write, &fill);
  EXPECT_EQ(write.size(), 0u);
  ASSERT_EQ(fill.size(), 2u);
  QVPBuffer* first = nullptr;
  fill.pop(&first);
  EXPECT_EQ(first, b) << "a recycled buffer is handed out again first";
  EXPECT_EQ(first->num_bytes, 0u);
  fill.push(first);
}

// The pool hands out its buffers in address order at first; afterwards a
// buffer put back at the front is the next one out (the most recently
// emptied first), while push still queues at the back.
TEST(QueueTest, BuffersPutBackAtTheFrontComeOutFirst) {
  QVPQueue<QVPBuffer> q(5, 64);
  EXPECT_EQ(q.last_popped(), nullptr);
  QVPBuffer* b[5];
  for (auto& x : b) q.pop(&x);
  for (int i = 1; i < 5; ++i) EXPECT_GT(b[i], b[i - 1]);
  EXPECT_EQ(q.last_popped(), b[4]);
  EXPECT_EQ(q.peek_front(), nullptr);
  // After these four calls the queue holds, front to back, b2, b0, b3 and b1.
  q.push(b[3]);
  q.push_front(b[0]);
  q.push_front(b[2]);
  q.push(b[1]);
  EXPECT_EQ(q.peek_front(), b[2]);
  EXPECT_EQ(q.size(), 4u);  // peeking takes nothing
  const QVPBuffer* expect[] = {b[2], b[0], b[3], b[1]};
  for (const QVPBuffer* e : expect) {
    QVPBuffer* got = nullptr;
    q.pop(&got);
    EXPECT_EQ(got, e);
    EXPECT_EQ(q.last_popped(), e);
  }
  for (auto* x : b) q.push(x);
}

}  // namespace
}  // namespace qvprofiler
