#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "tests/support/child.h"

namespace qvprofiler {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A clock that moves only when the helper sleeps; on_sleep runs after each
// sleep with the requested time.
class FakeEnv : public Env {
 public:
  uint64_t NowWallNanos() override { return now_ns; }
  void SleepForMicroseconds(uint64_t us) override {
    sleeps.push_back(us);
    now_ns += us * 1000;
    if (on_sleep) on_sleep(us);
  }
  uint64_t now_ns = 1000000000000ull;
  std::vector<uint64_t> sleeps;
  std::function<void(uint64_t)> on_sleep;
};

// A pool of 64-byte buffers, an empty write queue, and one spare buffer
// outside the pool that a test hands in to end a wait for a free buffer.
struct Pools {
  explicit Pools(int n, size_t size = 64) : spare(1, size), fill(n, size) {}
  QVPQueue<QVPBuffer> spare;  // first: outlives the queues its buffer visits
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  // Empties the write queue back into the pool, returning what it held.
  std::vector<QVPBuffer*> drain() {
    std::vector<QVPBuffer*> out;
    QVPBuffer* b = nullptr;
    for (write.pop(&b); b != nullptr; write.pop(&b)) out.push_back(b);
    return out;
  }
  // Moves the spare buffer into the pool (the first call only).
  void hand_in_spare() {
    QVPBuffer* b = nullptr;
    spare.pop(&b);
    if (b != nullptr) fill.push(b);
  }
};

uint32_t num_bytes_of(const QVPRecord* r, const void* base) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(r) - static_cast<const char*>(base));
}

// Appends a record of `size` bytes (no call chain).
QVPBufferRecordHelper::RecordWriter append(QVPBufferRecordHelper& h, size_t size, uint64_t ts = 0) {
  return h.new_record(ts, 0u, 1, 2, 0, static_cast<uint16_t>(size - 24));
}

// A one-buffer pool with a writer marked running, and a helper that holds
// the buffer with a 40-byte record in it: its next 40-byte record waits for
// a free buffer until the test hands in the spare.
struct HeldBuffer {
  explicit HeldBuffer(Env* env = Env::Default())
      : pools(1), helper(&pools.fill, &pools.write, env) {
    pools.write.set_consumer_running(true);
    append(helper, 40);
  }
  Pools pools;
  QVPBufferRecordHelper helper;
};

TEST(RecordHelperTest, FitTestWithSixtyFourByteBuffers) {
  struct Case {
    uint32_t used;    // num_bytes before the record
    size_t size;      // record size
    bool switches;    // record goes into a fresh buffer
    uint32_t offset;  // offset of the record in its buffer
  };
  const Case cases[] = {
      {32, 32, true, 0},    // would end exactly at the end: next buffer
      {24, 32, false, 24},  // 24 + 32 < 64
      {0, 64, false, 0},    // an empty buffer takes a record that fills it
      {40, 24, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << " + " << c.size);
    Pools p(3);
    QVPBufferRecordHelper h(&p.fill, &p.write);
    EXPECT_EQ(h.max_record_size(), 64u);
    if (c.used) append(h, c.used);
    auto w = append(h, c.size, 7);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.get_record()->timestamp, 7u);
    auto full = p.drain();
    ASSERT_EQ(full.size(), c.switches ? 1u : 0u);
    if (c.switches) {
      EXPECT_EQ(full[0]->num_bytes, c.used);
    }
    EXPECT_EQ(p.fill.size(), c.switches ? 1u : 2u);
    // The record sits at `offset` of the buffer the helper holds now.
    const char* rec = reinterpret_cast<const char*>(w.get_record());
    const char* block = static_cast<const char*>(p.fill.storage());
    const ptrdiff_t stride = 8 + 64;
    EXPECT_EQ((rec - block) % stride - 8, c.offset);
  }
}

TEST(RecordHelperTest, BothEventWordFormsWriteTheSameHeader) {
  Pools p(2, 256);
  QVPBufferRecordHelper h(&p.fill, &p.write);
  QVPRecordEventType e{};
  e.event_type = 1;
  e.device_id = 3;
  e.hw_type = ANNOTATION;
  auto a = h.new_record(99, e, -1, 42, 1, 8);
  auto b = h.new_record(99, 0x50300001u, -1, 42, 1, 8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a.get_record(), b.get_record(), 24), 0);
  EXPECT_EQ(a.get_record()->pid, 0xFFFFFFFFu);
  EXPECT_EQ(num_bytes_of(b.get_record(), a.get_record()), 48u);
  EXPECT_EQ(
      static_cast<char*>(a.get_payload_store()) - reinterpret_cast<char*>(a.get_callchain_array()),
      16);
}

TEST(RecordHelperTest, OversizedRecordsAreRefusedAndCounted) {
  Pools p(2);
  QVPBufferRecordHelper h(&p.fill, &p.write);
  append(h, 32);
  for (auto sizes : {std::make_pair(0, 48), std::make_pair(3, 0), std::make_pair(65535, 65535)}) {
    auto w = h.new_record(0, 0u, 0, 0, static_cast<uint16_t>(sizes.first),
                          static_cast<uint16_t>(sizes.second));
    EXPECT_FALSE(w.valid());
    EXPECT_FALSE(w);
    EXPECT_EQ(w.get_record(), nullptr);
    EXPECT_EQ(w.get_payload_store(), nullptr);
  }
  EXPECT_EQ(h.dropped_records(), 3u);
  // Nothing moved: the current buffer keeps its record, the spare is free.
  EXPECT_EQ(p.write.size(), 0u);
  EXPECT_EQ(p.fill.size(), 1u);
  ASSERT_TRUE(h.flush().ok());
  auto full = p.drain();
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]->num_bytes, 32u);
}

TEST(RecordHelperTest, FlushHandsOverOnlyAFilledBuffer) {
  Pools p(3);
  QVPBufferRecordHelper h(&p.fill, &p.write);
  Status s = h.flush();
  EXPECT_EQ(s.code(), error::END_OF_DATA);
  EXPECT_EQ(s.message(), "Buffer is Empty");
  EXPECT_EQ(p.fill.size(), 2u);
  EXPECT_EQ(p.write.size(), 0u);
  append(h, 40);
  EXPECT_TRUE(h.flush().ok());
  auto full = p.drain();
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]->num_bytes, 40u);
  EXPECT_EQ(h.flush().code(), error::END_OF_DATA);
}

TEST(RecordHelperTest, LateWriterKeepsItsBufferBackUntilReleased) {
  Pools p(3);
  QVPBufferRecordHelper h(&p.fill, &p.write);
  auto late = append(h, 40);
  ASSERT_TRUE(late);
  { auto next = append(h, 40); }  // switches buffers
  EXPECT_EQ(p.write.size(), 0u) << "buffer queued while a record was being filled";
  std::memset(late.get_payload_store(), 0x5A, 16);
  QVPBuffer* held = reinterpret_cast<QVPBuffer*>(
      const_cast<char*>(reinterpret_cast<const char*>(late.get_record())) - 8);
  auto copy = late;
  late = QVPBufferRecordHelper::RecordWriter();
  EXPECT_EQ(p.write.size(), 0u);
  copy = QVPBufferRecordHelper::RecordWriter();
  EXPECT_TRUE(h.flush().ok());
  auto full = p.drain();
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0], held);
  EXPECT_NE(full[1], held);
  EXPECT_EQ(static_cast<unsigned char>(held->record_buffer[24]), 0x5A);
}

// Another thread returns a buffer while the producer waits: the wait ends
// with it and counts as stall time. The clock is the Env seam, so the
// figures do not depend on how the threads are scheduled: the buffer comes
// back during the second sleep, after 100 + 200 fake microseconds.
TEST(RecordHelperTest, StallTimeCountsTheWaitForAReturnedBuffer) {
  FakeEnv env;
  HeldBuffer held(&env);
  std::promise<void> asked;
  std::promise<void> returned;
  std::thread returner([&] {
    asked.get_future().wait();
    held.pools.hand_in_spare();
    returned.set_value();
  });
  env.on_sleep = [&](uint64_t) {
    if (env.sleeps.size() == 2) {
      asked.set_value();
      returned.get_future().wait();
    }
  };
  EXPECT_TRUE(append(held.helper, 40));
  returner.join();
  EXPECT_EQ(env.sleeps, (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(held.helper.stall_time_us(), 300u);
  EXPECT_EQ(held.helper.dropped_records(), 0u);
}

TEST(RecordHelperTest, WaitSleepsGrowAndAddTheMeasuredTime) {
  FakeEnv env;
  HeldBuffer held(&env);
  uint64_t slept = 0;
  env.on_sleep = [&](uint64_t us) {
    slept += us;
    if (slept >= 250) {
      held.pools.hand_in_spare();
      env.now_ns += 17000;  // the measured time, not the requested one
    }
  };
  ASSERT_TRUE(append(held.helper, 40));
  EXPECT_EQ(env.sleeps, (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(held.helper.stall_time_us(), 317u);
}

TEST(RecordHelperTest, WithoutAWriterTheWaitIsBoundedThenDropsAtOnce) {
  FakeEnv env;
  Pools p(1);
  QVPBufferRecordHelper h(&p.fill, &p.write, &env);
  append(h, 32);
  EXPECT_FALSE(append(h, 40));  // waits about a second, then drops
  uint64_t waited = 0;
  for (uint64_t s : env.sleeps) waited += s;
  EXPECT_GE(waited, 1000000u);
  EXPECT_LT(waited, 1100000u);
  EXPECT_GE(h.stall_time_us(), 1000000u);
  env.sleeps.clear();
  EXPECT_FALSE(append(h, 40));
  EXPECT_FALSE(append(h, 40));
  EXPECT_TRUE(env.sleeps.empty()) << "later producers must not wait again";
  EXPECT_EQ(h.dropped_records(), 3u);
  EXPECT_TRUE(append(h, 24));  // still fits the current buffer
  // A free buffer ends the dropping.
  p.hand_in_spare();
  EXPECT_TRUE(append(h, 40));
  EXPECT_EQ(h.dropped_records(), 3u);
  EXPECT_TRUE(h.flush().ok());  // no free buffer: hands over without one
  EXPECT_EQ(p.write.size(), 2u);
  EXPECT_EQ(h.flush().code(), error::END_OF_DATA);
  p.drain();
}

TEST(RecordHelperTest, WithARunningWriterTheWaitHasNoBound) {
  FakeEnv env;
  HeldBuffer held(&env);
  env.on_sleep = [&](uint64_t) {
    if (env.now_ns - 1000000000000ull >= 5000000000ull) {  // 5 s of fake time
      held.pools.hand_in_spare();
    }
  };
  EXPECT_TRUE(append(held.helper, 40));
  EXPECT_EQ(held.helper.dropped_records(), 0u);
  EXPECT_GE(held.helper.stall_time_us(), 5000000u);
}

TEST(RecordHelperTest, StartsWithoutABufferWhenNoneIsFree) {
  FakeEnv env;
  Pools p(1);
  QVPBuffer* b = nullptr;
  p.fill.pop(&b);
  QVPBufferRecordHelper h(&p.fill, &p.write, &env);
  EXPECT_FALSE(env.sleeps.empty());
  EXPECT_EQ(h.flush().code(), error::END_OF_DATA);
  EXPECT_FALSE(append(h, 32));
  EXPECT_EQ(h.dropped_records(), 1u);
  p.fill.push(b);
  auto w = append(h, 32);
  ASSERT_TRUE(w);
  EXPECT_EQ(reinterpret_cast<const char*>(w.get_record()), b->record_buffer);
}

TEST(RecordHelperTest, DestructorLineReportsStallAndDrops) {
  struct Case {
    uint64_t stall_ns;
    int drops;
    std::string line;
  };
  const Case cases[] = {
      {0, 0, "Stalled 0s while waiting for a buffer, dropped 0 records\n"},
      {1234567890, 2, "Stalled 1.234s while waiting for a buffer, dropped 2 records\n"},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    Pools p(1);
    p.write.set_consumer_running(true);
    CaptureStderr();
    {
      QVPBufferRecordHelper h(&p.fill, &p.write, &env);
      if (c.stall_ns) {
        append(h, 40);
        env.on_sleep = [&](uint64_t) {
          env.now_ns += c.stall_ns - 100000;
          p.hand_in_spare();
        };
        append(h, 40);
      }
      for (int i = 0; i < c.drops; ++i) append(h, 100);
    }
    EXPECT_EQ(GetCapturedStderr(), c.line);
  }
}

// A fork while another thread is inside the helper, waiting for a free
// buffer with the helper's lock held and records half written: the child
// rebuilds the pool and the helper and records at once into a clean pool,
// without the parent's records and counters, and without waiting for the
// lock of a thread that does not exist there.
TEST(RecordHelperTest, RebuildInChildStartsFromACleanPool) {
  Pools p(2, 1 << 16);
  // A consumer is said to run, so the producer waits for it without limit.
  p.write.set_consumer_running(true);
  QVPBufferRecordHelper h(&p.fill, &p.write);
  std::atomic<bool> stalled{false}, done{false};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      if (i == 2) stalled.store(true);
      auto w = append(h, 40000);
    }
    done.store(true);
  });
  // Past its second record the producer needs a third buffer: it waits in
  // the helper, lock held, until one is freed; once inside its wait it has
  // handed both buffers to the (said to be running) writer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(stalled.load() && p.fill.size() == 0 && p.write.size() == 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(done.load());
  const pid_t pid = fork();
  if (pid == 0) {
    p.fill.rebuild_in_child([](QVPBuffer* b) { b->num_bytes = 0; });
    p.write.rebuild_in_child([](QVPBuffer*) {});
    h.rebuild_in_child();
    int failed = 0;
    if (p.fill.size() != 2 || p.write.size() != 0) failed |= 1;
    if (h.stall_time_us() != 0 || h.dropped_records() != 0) failed |= 2;
    {
      auto w = append(h, 40);
      if (!w) failed |= 4;
    }
    if (!h.flush().ok() || p.write.size() != 1) failed |= 8;
    QVPBuffer* b = nullptr;
    p.write.pop(&b);
    if (b == nullptr || b->num_bytes != 40) failed |= 16;
    _exit(failed);
  }
  EXPECT_GT(pid, 0);
  // Free the producer: its full buffers go back to the pool.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load() && std::chrono::steady_clock::now() < end) {
    recycle_all(&p.write, &p.fill);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  producer.join();
  if (pid > 0) EXPECT_TRUE(qvprof_test::WaitForChild(pid, 20));
}

// With a running writer the producer's wait is only as good as the writer's
// supply of buffers: a helper that kept its full buffer while waiting would
// wait for ever when that buffer is the only one in circulation.
TEST(RecordHelperTest, WaitingHelperLetsItsFullBufferGoToTheRunningWriter) {
  Pools p(1);
  std::atomic<bool> stop{false};
  p.write.set_consumer_running(true);
  std::thread writer([&] {
    while (!stop) {
      QVPBuffer* b = nullptr;
      p.write.pop_wait(&b, std::chrono::milliseconds(10));
      if (b != nullptr) {
        b->num_bytes = 0;
        p.fill.push(b);
      }
    }
  });
  QVPBufferRecordHelper h(&p.fill, &p.write);
  auto appended = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 5; ++i) ok += append(h, 40) ? 1 : 0;
    return ok;
  });
  // The bound only ends a wait that would last for ever.
  const bool done = appended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) p.hand_in_spare();  // ends the wait so the test can finish
  EXPECT_TRUE(done) << "producer waited for a buffer it held itself";
  const int ok = appended.get();
  if (done) {
    EXPECT_EQ(ok, 5);
  }
  EXPECT_EQ(h.dropped_records(), 0u);
  stop = true;
  p.write.wake_waiters();
  writer.join();
  p.write.set_consumer_running(false);
}

}  // namespace
}  // namespace qvprofiler

namespace qvprofiler {
namespace {

// Small records written whole under the lock follow the same placement rules
// as new_record: back to back, a switch when the next would end at or past
// the end, the old buffer to the write queue; without a buffer they drop.
TEST(RecordHelperTest, SmallRecordsWrittenUnderTheLock) {
  Pools p(2);
  p.write.set_consumer_running(false);
  FakeEnv env;
  QVPBufferRecordHelper h(&p.fill, &p.write, &env);
  QVPRecordEventType ev{};
  ev.event_type = 1;
  ev.hw_type = ANNOTATION;
  auto put = [&](uint64_t v) {
    return h.append_small_record(v, ev, 7, 8, 8, [v](void* payload) {
      std::memcpy(payload, &v, 8);
    });
  };
  ASSERT_TRUE(put(11));
  ASSERT_TRUE(put(22));  // 32 + 32 = 64: does not fit a 64-byte buffer in use
  std::vector<QVPBuffer*> out = p.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_bytes, 32u);
  const QVPRecord* r = reinterpret_cast<const QVPRecord*>(out[0]->record_buffer);
  EXPECT_EQ(r->timestamp, 11u);
  EXPECT_EQ(r->event_type, QVPRecordEventType::pack(ANNOTATION, 0, 1));
  EXPECT_EQ(r->pid, 7u);
  EXPECT_EQ(r->tid, 8u);
  EXPECT_EQ(r->call_chain_size, 0u);
  EXPECT_EQ(r->payload_size, 8u);
  uint64_t v = 0;
  std::memcpy(&v, r->data, 8);
  EXPECT_EQ(v, 11u);
  // Too large for any buffer: refused and counted, nothing written.
  EXPECT_FALSE(h.append_small_record(1, ev, 7, 8, 48, [](void*) { FAIL(); }));
  EXPECT_EQ(h.dropped_records(), 1u);
  // The pool is empty and no writer runs: the switch gives up within the
  // bound and drops, and the next record drops at once, without waiting.
  EXPECT_FALSE(put(33));
  const size_t sleeps = env.sleeps.size();
  EXPECT_GT(sleeps, 0u);
  EXPECT_FALSE(put(44));
  EXPECT_EQ(env.sleeps.size(), sleeps);
  EXPECT_EQ(h.dropped_records(), 3u);
}

}  // namespace
}  // namespace qvprofiler
