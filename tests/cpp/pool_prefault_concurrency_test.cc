// Populating pool buffers while producers fill them changes none of their
// bytes: producers append through one record helper while the writer thread
// writes buckets (populating on its idle turns) and a second prefaulter
// populates the buffer being filled again and again; afterwards the file
// holds every record exactly once and intact.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvprof/io/qvpbufferrecordhelper.h"
#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/io/qvpprefault.h"
#include "tests/support/child.h"

namespace qvprofiler {
namespace {

TEST(PoolPrefaultConcurrencyTest, PopulatingBuffersInUseKeepsEveryRecord) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  constexpr size_t kPayload = 40;
  qvprof_test::TempDir dir;
  QVPQueue<QVPBuffer> fill(6, 256 * 1024);
  QVPQueue<QVPBuffer> write;
  JobMetadata md{"ml.test", "node1", "job"};
  QVPFileWriter writer(&fill, &write, md, 1000001);
  ASSERT_TRUE(writer.start(dir.file("pf")).ok());
  const std::string name = writer.filename();
  {
    QVPBufferRecordHelper helper(&fill, &write);
    std::atomic<bool> done{false};
    std::thread populator([&] {
      QVPPoolPrefaulter again(&fill);
      while (!done.load()) {
        again.reset();  // every round populates the current buffer anew
        again.populate_ahead([&done] { return done.load(); });
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&helper, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto rw = helper.new_record(1000 + i, QVPRecordEventType{0, 0, ANNOTATION}, 7, t, 0,
                                      kPayload);
          ASSERT_TRUE(rw.valid());
          unsigned char bytes[kPayload];
          for (size_t k = 0; k < kPayload; ++k) bytes[k] = static_cast<unsigned char>(t * 31 + i + k);
          std::memcpy(rw.get_payload_store(), bytes, kPayload);
        }
      });
    }
    for (auto& th : threads) th.join();
    done = true;
    populator.join();
    helper.flush();
  }
  ASSERT_TRUE(writer.stop().ok());

  TraceFileContents tf;
  Status s = read_trace_file(name, &tf);
  ASSERT_TRUE(s.ok()) << s;
  ASSERT_EQ(tf.records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<uint32_t, uint64_t>> seen;
  for (const TraceRecord& r : tf.records) {
    ASSERT_EQ(r.payload.size(), kPayload);
    const uint64_t i = r.timestamp - 1000;
    for (size_t k = 0; k < kPayload; ++k) {
      ASSERT_EQ(static_cast<unsigned char>(r.payload[k]),
                static_cast<unsigned char>(r.tid * 31 + i + k))
          << "record " << r.tid << "/" << i << " byte " << k;
    }
    EXPECT_TRUE(seen.insert({r.tid, i}).second) << "duplicate " << r.tid << "/" << i;
  }
}

}  // namespace
}  // namespace qvprofiler
