// Many producer threads append through one record helper while the writer
// thread writes buckets; afterwards the file holds every record exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"

namespace qvprofiler {
namespace {

// Eight threads of 3000 records each make 24000 records. Every record carries its thread and
// iteration in a 16-byte payload, so the reader can tell which append it came from.
TEST(FileWriterConcurrencyTest, EveryRecordExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  qvprof_test::TempDir dir;
  QVPQueue<QVPBuffer> fill(6, 16 * 1024);
  QVPQueue<QVPBuffer> write;
  JobMetadata md{"ml.test", "node1", "job"};
  // The writer is given the same fill and write queues as the helper made below, so buckets are
  // written while the threads are still appending.
  QVPFileWriter writer(&fill, &write, md, 1000001);
  ASSERT_TRUE(writer.start(dir.file("cc")).ok());
  // The name is taken while recording; the file is read by it after stop.
  const std::string name = writer.filename();
  {
    QVPBufferRecordHelper helper(&fill, &write);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&helper, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Every other record carries a call chain of 3 addresses.
          const uint16_t chain = (i % 2) ? callchain_entries(3) : 0;
          auto rw = helper.new_record(1000000 + i, QVPRecordEventType{static_cast<uint32_t>(i % 4), 0, ANNOTATION},
                                      7, t, chain, 16);
          ASSERT_TRUE(rw.valid());
          if (chain) {
            const uint64_t addrs[3] = {0xA0u + static_cast<uint64_t>(t), 0xB0, 0xC0};
            pack_callchain(addrs, 3, rw.get_callchain_array());
          }
          const uint64_t id[2] = {static_cast<uint64_t>(t), static_cast<uint64_t>(i)};
          std::memcpy(rw.get_payload_store(), id, sizeof(id));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Flushed only after every thread has joined, so the last partly filled buffer goes to the
    // writer before stop. Without it the final records would be missing from the count below.
    helper.flush();
  }
  ASSERT_TRUE(writer.stop().ok());

  TraceFileContents tf;
  Status s = read_trace_file(name, &tf);
  ASSERT_TRUE(s.ok()) << s;
  ASSERT_EQ(tf.records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (const TraceRecord& r : tf.records) {
    uint64_t id[2];
    ASSERT_EQ(r.payload.size(), 16u);
    std::memcpy(id, r.payload.data(), sizeof(id));
    // A false from insert means this thread and iteration pair was already seen, so a record was
    // written twice.
    EXPECT_TRUE(seen.insert({id[0], id[1]}).second) << "duplicate " << id[0] << "/" << id[1];
    EXPECT_EQ(r.tid, id[0]);
    // The timestamp 1000000 + i and the type i % 4 must both match the iteration found in the
    // payload.
    EXPECT_EQ(r.timestamp, 1000000 + id[1]);
    EXPECT_EQ(r.event_type, id[1] % 4);
    if (id[1] % 2) {
      // Three packed addresses read back as two from/to pairs. The first pair starts at the
      // thread's own address 0xA0 + t, and the last pair's `to` is 0.
      ASSERT_EQ(r.call_chain.size(), 2u);
      EXPECT_EQ(r.call_chain[0].from, 0xA0u + id[0]);
      EXPECT_EQ(r.call_chain[1].to, 0u);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(tf.header()->num_buckets, tf.buckets.size());
  uint64_t size = tf.header_size;
  // Each bucket takes 32 bytes beyond its compressed data. The header plus these must add up to
  // the exact file size, leaving no gap or trailing bytes.
  for (const auto& b : tf.buckets) size += 32 + b.compressed_size;
  EXPECT_EQ(size, tf.file_size);

  // The dump tool is checked only when this variable names its directory; otherwise this part is
  // skipped.
  const char* bin = getenv("QVPROF_TEST_BINARY_DIR");
  if (bin != nullptr) {
    const std::string cmd = std::string(bin) + "/qvprof-dump " + name;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("\nrecords: " + std::to_string(kThreads * kPerThread) + "\n"),
              std::string::npos)
        << out;
    // Each thread's 3000 iterations split evenly over the four types, 750 each. Across 8 threads
    // that gives 6000 records of the type the dump prints as ANNOTATION/BEGIN.
    EXPECT_NE(out.find("\nANNOTATION/BEGIN: " + std::to_string(kThreads * kPerThread / 4) + "\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace qvprofiler
