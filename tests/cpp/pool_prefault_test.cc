// The writer thread's preparation of the record-buffer pool: which buffers
// it makes present, that it stops when asked, that it starts over after a
// reset (as after a fork), and that a forked child waits until it fills a
// buffer.
#include "qvprof/io/qvpprefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/support/child.h"

namespace qvprofiler {
namespace {

constexpr int kBuffers = 4;
// Large enough that a transparent huge page around one buffer cannot reach
// the buffer after the next one.
constexpr size_t kBufferSize = size_t{4} << 20;

// Whether every whole page of b's record area is resident (all) or none is.
enum class Resident { kAll, kNone, kSome };
Resident residency(const QVPBuffer* b) {
  const uintptr_t ps = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(b->record_buffer) + ps - 1) & ~(ps - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(b->record_buffer) + b->len_buffer) & ~(ps - 1);
  std::vector<unsigned char> vec((hi - lo) / ps);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, vec.data()) != 0) return Resident::kSome;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n == vec.size() ? Resident::kAll : n == 0 ? Resident::kNone : Resident::kSome;
}

QVPBuffer* buffer_at(QVPQueue<QVPBuffer>& pool, int i) {
  return reinterpret_cast<QVPBuffer*>(static_cast<char*>(pool.storage()) +
                                      static_cast<size_t>(i) * pool.stride());
}

// The buffer handed out last (a producer's current buffer) and the next free
// one are made present; the rest of the pool is left untouched.
TEST(PoolPrefaultTest, PopulatesTheCurrentAndTheNextFreeBufferOnly) {
  QVPQueue<QVPBuffer> pool(kBuffers, kBufferSize);
  ASSERT_EQ(residency(buffer_at(pool, 3)), Resident::kNone) << "the pool starts untouched";
  QVPBuffer* current = nullptr;
  pool.pop(&current);
  ASSERT_EQ(current, buffer_at(pool, 0));
  QVPPoolPrefaulter prefault(&pool);
  prefault.populate_ahead([] { return false; });
  EXPECT_TRUE(prefault.populated(current));
  EXPECT_TRUE(prefault.populated(buffer_at(pool, 1)));
  EXPECT_FALSE(prefault.populated(buffer_at(pool, 2)));
  EXPECT_EQ(residency(current), Resident::kAll);
  EXPECT_EQ(residency(buffer_at(pool, 1)), Resident::kAll);
  EXPECT_EQ(residency(buffer_at(pool, 3)), Resident::kNone);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.peek_front(), buffer_at(pool, 1)) << "the free buffer is back at the front";
  EXPECT_EQ(current->num_bytes, 0u);
  pool.push_front(current);
}

TEST(PoolPrefaultTest, StopsWhenAskedAndStartsOverAfterReset) {
  QVPQueue<QVPBuffer> pool(kBuffers, kBufferSize);
  QVPPoolPrefaulter prefault(&pool);
  int asked = 0;
  prefault.populate_ahead([&asked] { return ++asked > 1; });  // one chunk only
  EXPECT_FALSE(prefault.populated(buffer_at(pool, 0)));
  // Huge pages may make more than the chunk present, never nothing.
  EXPECT_NE(residency(buffer_at(pool, 0)), Resident::kNone);
  prefault.populate_ahead([] { return false; });  // goes on where it stopped
  EXPECT_TRUE(prefault.populated(buffer_at(pool, 0)));
  EXPECT_EQ(residency(buffer_at(pool, 0)), Resident::kAll);
  prefault.reset();
  EXPECT_FALSE(prefault.populated(buffer_at(pool, 0)));
  prefault.populate_ahead([] { return false; });
  EXPECT_TRUE(prefault.populated(buffer_at(pool, 0)));
}

// In a forked child the pool's pages are the parent's, copy-on-write:
// nothing is populated until the child has filled a buffer of its own.
TEST(PoolPrefaultTest, ForkedChildWaitsForItsFirstFilledBuffer) {
  QVPQueue<QVPBuffer> pool(kBuffers, kBufferSize);
  QVPBuffer* current = nullptr;
  pool.pop(&current);
  QVPPoolPrefaulter prefault(&pool);
  EXPECT_TRUE(qvprof_test::RunInChild([&] {
    prefault.reset();  // as the child's writer does when its thread starts
    prefault.populate_ahead([] { return false; });
    EXPECT_FALSE(prefault.populated(current));
    EXPECT_FALSE(prefault.populated(buffer_at(pool, 1)));
    prefault.note_filled();
    prefault.populate_ahead([] { return false; });
    EXPECT_TRUE(prefault.populated(current));
    EXPECT_TRUE(prefault.populated(buffer_at(pool, 1)));
  }));
  pool.push_front(current);
}

// A pool that owns no buffers, or one whose buffers are smaller than a page,
// gives the prefaulter nothing to do.
TEST(PoolPrefaultTest, NothingToDoForPoolsWithoutWholePages) {
  QVPQueue<QVPBuffer> none;
  QVPPoolPrefaulter a(&none);
  a.populate_ahead([] { return false; });
  QVPQueue<QVPBuffer> tiny(3, 64);
  QVPPoolPrefaulter b(&tiny);
  b.populate_ahead([] { return false; });
  EXPECT_EQ(tiny.size(), 3u);
}

}  // namespace
}  // namespace qvprofiler
