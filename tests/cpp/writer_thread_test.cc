// The writer thread: the order it hands emptied buffers back in, and its
// final drain while producers keep queueing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/io/qvpwriterthread.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::kRecordsPerBuffer;
using qvprof_test::wait_for;

// The writer puts every emptied buffer back at the front of the pool, so a
// run that writes buffer after buffer keeps reusing the same one instead of
// walking through (and touching) the whole pool.
TEST_F(FileWriterTest, EmptiedBuffersAreHandedOutFirst) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("lifo")).ok());
  QVPBuffer* first = fill_.peek_front();
  for (int i = 0; i < 3; ++i) {
    push_buffer();
    EXPECT_EQ(fill_.last_popped(), first) << "round " << i;
    ASSERT_TRUE(all_written());
  }
  // Two buffers written in one go: the one written last comes out first.
  QVPBuffer* a = nullptr;
  QVPBuffer* b = nullptr;
  fill_.pop(&a);
  fill_.pop(&b);
  write_.push(a);
  write_.push(b);
  ASSERT_TRUE(all_written());
  EXPECT_EQ(fill_.peek_front(), b);
  ASSERT_TRUE(w->stop().ok());
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(dir_.file("lifo_0.qvpraw"), &tf).ok());
  EXPECT_EQ(seqs(tf), range(0, 3 * kRecordsPerBuffer));
}

// A writer with nothing to write sleeps until its next rotation is due: it
// does not even read the clock while it waits.
TEST_F(FileWriterTest, AnIdleWriterSleepsUntilItsRotationIsDue) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("idle")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  // What is left of the turn that wrote the bucket reads the clock twice
  // (the rotation check, then how long to wait); a writer that woke every
  // second would read it at least three times more here.
  const uint64_t reads = env_.clock_reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_LE(env_.clock_reads.load(), reads + 2);
  ASSERT_TRUE(w->stop().ok());
}

// A writer thread the system refuses to create fails the start, and leaves
// neither the file start made nor a consumer that producers would wait
// for; the next start works.
TEST_F(FileWriterTest, AThreadThatCannotStartLeavesNoFile) {
  auto w = make_writer();
  QVPWriterThread::fail_next_start_for_testing();
  Status s = w->start(dir_.file("refused"));
  EXPECT_EQ(s.code(), error::FAILURE);
  EXPECT_NE(s.message().find("Cannot start the writer thread"), std::string::npos) << s;
  EXPECT_FALSE(w->recording());
  EXPECT_FALSE(write_.consumer_running());
  EXPECT_FALSE(qvprof_test::exists(dir_.file("refused_0.qvpraw")));
  EXPECT_FALSE(qvprof_test::exists(w->get_tmp_filename(dir_.file("refused_0.qvpraw"))));
  ASSERT_TRUE(w->start(dir_.file("again")).ok());
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->stop().ok());
  EXPECT_TRUE(qvprof_test::exists(dir_.file("again_0.qvpraw")));
}

// Producers that refill every returned buffer at once (the CPU workers keep
// sampling while the writer is suspended) must not keep the writer's final
// drain going for ever: stop and suspend write what was queued when they
// were called and end.
TEST_F(FileWriterTest, FinalDrainEndsWhileProducersKeepQueueing) {
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("drain")).ok());
  env_.slow_bucket_write_us = 1000;
  std::atomic<bool> quit{false};
  std::thread producer([&] {
    while (!quit) {
      QVPBuffer* b = nullptr;
      fill_.pop(&b);
      if (b == nullptr) {
        std::this_thread::yield();
        continue;
      }
      QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer);
      std::memset(r, 0, 32);
      r->payload_size = 8;
      b->num_bytes = 32;
      write_.push(b);
    }
  });
  ASSERT_TRUE(wait_for([&] { return write_.size() > 0; }));
  auto stopped = std::async(std::launch::async, [&] { return w->stop(); });
  // Any bound tells an endless drain from one that ends; this one leaves a
  // loaded machine plenty of time.
  const bool done = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  quit = true;  // ends the producer, and with it any endless drain
  producer.join();
  EXPECT_TRUE(done) << "stop kept draining while producers refilled buffers";
  EXPECT_TRUE(stopped.get().ok());
  env_.slow_bucket_write_us = 0;
  recycle_all(&write_, &fill_);
}

}  // namespace
}  // namespace qvprofiler
