// Many producers appending through one shared helper while a consumer thread
// empties the write queue, and producers with no consumer at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"

namespace qvprofiler {
namespace {

// Payload of each record; its check field lets a torn or misplaced payload be told apart from a
// whole one.
struct Tag {
  uint32_t thread;
  uint32_t seq;
  uint64_t check;
};

// Multiplying by an odd constant is invertible modulo 2^64, so each (thread, seq) pair gets its
// own 64-bit value.
uint64_t check_of(uint32_t t, uint32_t s) {
  return (uint64_t{t} << 32 | s) * 0x9E3779B97F4A7C15ull;
}

// Appends record (t, s): a call chain of s % 3 entries and a Tag payload.
bool append_tagged(QVPBufferRecordHelper& h, uint32_t t, uint32_t s) {
  // Chain lengths 0, 1 and 2 give records of 40, 56 and 72 bytes (24-byte header, 16 per entry,
  // 16-byte Tag), so records land at varying offsets and cross buffer ends in different ways.
  const uint16_t chain = s % 3;
  auto w = h.new_record(uint64_t{t} << 32 | s, QVPRecordEventType::pack(ANNOTATION, t, 1),
                        static_cast<int32_t>(t), static_cast<int32_t>(s), chain, sizeof(Tag));
  // An invalid writer means the helper refused the record; the caller counts it.
  if (!w) return false;
  CallChain* cc = w.get_callchain_array();
  // Every entry is derived from (t, s) so check_tagged can recompute it.
  for (uint16_t i = 0; i < chain; ++i) cc[i] = CallChain{check_of(t, s) + i, ~check_of(t, s)};
  Tag* tag = static_cast<Tag*>(w.get_payload_store());
  *tag = Tag{t, s, check_of(t, s)};
  return true;
}

// Checks one record; returns its (thread, seq) or false when it is damaged.
bool check_tagged(const QVPRecord* r, uint32_t* t, uint32_t* s) {
  // The payload follows call_chain_size entries of 16 bytes each after the header.
  const Tag* tag = reinterpret_cast<const Tag*>(r->data + 16 * r->call_chain_size);
  *t = tag->thread;
  *s = tag->seq;
  if (r->payload_size != sizeof(Tag) || r->call_chain_size != *s % 3) return false;
  if (tag->check != check_of(*t, *s) || r->timestamp != (uint64_t{*t} << 32 | *s)) return false;
  if (r->event_type != QVPRecordEventType::pack(ANNOTATION, *t, 1) || r->pid != *t ||
      r->tid != *s) {
    return false;
  }
  const CallChain* cc = reinterpret_cast<const CallChain*>(r->data);
  for (uint16_t i = 0; i < r->call_chain_size; ++i) {
    if (cc[i].from != check_of(*t, *s) + i || cc[i].to != ~check_of(*t, *s)) return false;
  }
  return true;
}

// Counts the records of one buffer into seen[thread][seq]; damaged records
// and broken walks count as bad.
void collect(const QVPBuffer* b, std::vector<std::vector<int>>* seen, int* bad) {
  QVPBucketReader reader(b->record_buffer, b->num_bytes);
  QVPRecordReader rec;
  while (reader.next(&rec)) {
    const QVPRecord* r = reinterpret_cast<const QVPRecord*>(b->record_buffer + rec.offset());
    uint32_t t, s;
    // t and s come from the record itself, so they are range-checked before indexing seen.
    if (check_tagged(r, &t, &s) && t < seen->size() && s < (*seen)[t].size()) {
      ++(*seen)[t][s];
    } else {
      ++*bad;
    }
  }
  // A walk that stops short of num_bytes, or a fill count past the buffer's capacity, means the
  // buffer layout itself is broken.
  const bool whole = reader.status().ok();
  if (!whole || b->num_bytes > b->len_buffer) ++*bad;
}

TEST(RecordHelperConcurrencyTest, EveryRecordArrivesOnceAndIntact) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 1500;
  // Four 512-byte buffers serve 8 x 1500 records, so the pool runs dry many times and producers
  // depend on the consumer to recycle.
  QVPQueue<QVPBuffer> fill(4, 512);
  QVPQueue<QVPBuffer> write;
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecords, 0));
  int bad = 0;
  std::atomic<bool> stop{false};

  // With the consumer marked running, producers wait for a buffer without limit instead of
  // dropping after the bounded wait.
  write.set_consumer_running(true);
  std::thread consumer([&] {
    while (true) {
      // Read the flag first: once set, everything is already queued.
      const bool last_round = stop.load();
      QVPBuffer* b = nullptr;
      write.pop_wait(&b, std::chrono::milliseconds(5));
      if (b == nullptr) {
        // stop was read before this pop, so an empty pop after it was set means nothing more can
        // arrive.
        if (last_round) break;
        continue;
      }
      collect(b, &seen, &bad);
      // Resetting and returning the buffer is what keeps the pool of four in circulation; without
      // it producers would stall for good.
      b->num_bytes = 0;
      fill.push(b);
    }
  });

  auto helper = std::make_unique<QVPBufferRecordHelper>(&fill, &write);
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int s = 0; s < kRecords; ++s) {
        if (!append_tagged(*helper, t, s)) refused.fetch_add(1);
        // Each producer flushes at s = 399, 799 and 1199, racing other threads' appends.
        if (s % 400 == 399) helper->flush();  // flushes race with appends
      }
    });
  }
  for (auto& th : producers) th.join();
  helper->flush();
  EXPECT_EQ(helper->dropped_records(), 0u);
  helper.reset();  // the last buffer goes to the write queue
  // Set only after the helper is gone, so the last buffer is already queued when the consumer sees
  // the flag.
  stop.store(true);
  consumer.join();
  write.set_consumer_running(false);

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(bad, 0);
  // Each (thread, seq) must arrive exactly once: 0 means lost, more than 1 means written twice.
  int missing = 0, repeated = 0;
  for (const auto& row : seen) {
    for (int n : row) {
      missing += n == 0;
      repeated += n > 1;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  // All four buffers back in the pool: none lost or left queued.
  EXPECT_EQ(fill.size(), 4u);
  EXPECT_EQ(write.size(), 0u);
}

TEST(RecordHelperConcurrencyTest, WithoutAWriterProducersDropWithinTheBound) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  // No consumer is marked running, so the helper's wait for a free buffer is bounded and later
  // appends drop.
  QVPQueue<QVPBuffer> fill(2, 256);
  QVPQueue<QVPBuffer> write;
  auto helper = std::make_unique<QVPBufferRecordHelper>(&fill, &write);
  std::atomic<int> stored{0};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int s = 0; s < kRecords; ++s) stored.fetch_add(append_tagged(*helper, t, s) ? 1 : 0);
    });
  }
  for (auto& th : producers) th.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One wait of about a second, then the others drop at once.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_GT(helper->dropped_records(), 0u);
  // Every one of the 4 x 50 = 200 appends is either stored or counted as dropped.
  EXPECT_EQ(helper->dropped_records() + stored.load(), uint64_t{kThreads * kRecords});

  helper.reset();
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecords, 0));
  int bad = 0;
  // Plain pop does not wait; the loop ends when it yields null.
  for (QVPBuffer* b = nullptr; write.pop(&b), b != nullptr;) {
    collect(b, &seen, &bad);
    b->num_bytes = 0;
    fill.push(b);
  }
  int found = 0;
  for (const auto& row : seen) {
    for (int n : row) {
      found += n;
      EXPECT_LE(n, 1);
    }
  }
  EXPECT_EQ(bad, 0);
  // Every record reported as stored must be found intact in the queued buffers.
  EXPECT_EQ(found, stored.load());
}

}  // namespace
}  // namespace qvprofiler
