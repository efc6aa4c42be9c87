// GPU records written from CUPTI activity records and driver API calls,
// byte for byte. Name ids are process-wide, so tests that check ids run in
// a child process of their own.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <cstring>
#include <string>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "tests/support/child.h"
#include "tests/support/gpu_records.h"

namespace qvprofiler {
namespace {

using qvprof_test::NameOf;
using qvprof_test::RunInChild;
using qvprof_test::TakeRecords;

// Reads a field of the given width at byte offset off of a payload, in host byte order; memcpy
// keeps the read valid at any alignment. There is no bounds check.
uint64_t U64(const std::string& p, size_t off) {
  uint64_t v;
  memcpy(&v, p.data() + off, 8);
  return v;
}
uint32_t U32(const std::string& p, size_t off) {
  uint32_t v;
  memcpy(&v, p.data() + off, 4);
  return v;
}
uint16_t U16(const std::string& p, size_t off) {
  uint16_t v;
  memcpy(&v, p.data() + off, 2);
  return v;
}
// A single byte needs no copy.
uint8_t U8(const std::string& p, size_t off) { return static_cast<uint8_t>(p[off]); }

// A pool of record buffers and a helper on it.
struct Records {
  // The fill queue holds count buffers of buffer_size bytes; the helper takes buffers from fill
  // and hands them on to write. fill and write are declared before helper, so both exist when the
  // helper is built on their addresses.
  explicit Records(size_t buffer_size = 1 << 20, int count = 4)
      : fill(count, buffer_size), helper(&fill, &write) {}
  // Drains everything the helper wrote, through TakeRecords, as parsed records.
  std::vector<TraceRecord> take() { return TakeRecords(&helper, &fill, &write); }
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  QVPBufferRecordHelper helper;
};

// Builds a zeroed kernel record whose fields hold distinct values, so each can be found at its
// payload offset: end is start + 100, completed is start + 150, grid is 1 to 3, block is 4 to 6,
// and the negative gridId shows whether it is written as a signed 64-bit value.
CUpti_ActivityKernel10 Kernel(CUpti_ActivityKind kind, const char* name, uint64_t start) {
  CUpti_ActivityKernel10 k;
  memset(&k, 0, sizeof(k));
  k.kind = kind;
  k.name = name;
  k.start = start;
  k.end = start + 100;
  k.completed = start + 150;
  k.gridX = 1;
  k.gridY = 2;
  k.gridZ = 3;
  k.blockX = 4;
  k.blockY = 5;
  k.blockZ = 6;
  k.gridId = -7;
  k.registersPerThread = 0x1234;
  k.sharedMemoryConfig = 0xAB;
  k.launchType = 0xCD;
  k.deviceId = 3;
  k.staticSharedMemory = 4096;
  k.correlationId = 0xC0;
  k.streamId = 0x57;
  return k;
}

// Name ids are process-wide, so in a fresh child kern_a7 gets id 0 and kernel_8 gets id 1. The
// expected order is name 0, kernel, concurrent kernel (reusing name 0), name 1, kernel.
TEST(CudaRecordsTest, KernelRecordsAreByteExactAndNamedOnce) {
  EXPECT_TRUE(RunInChild([] {
    Records r;
    const auto k1 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, "kern_a7", 1000);
    const auto k2 = Kernel(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, "kern_a7", 2000);
    const auto k3 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, "kernel_8", 3000);
    record_activity(&r.helper, 42, reinterpret_cast<const CUpti_Activity*>(&k1));
    record_activity(&r.helper, 42, reinterpret_cast<const CUpti_Activity*>(&k2));
    record_activity(&r.helper, 42, reinterpret_cast<const CUpti_Activity*>(&k3));
    const auto recs = r.take();
    ASSERT_EQ(recs.size(), 5u);
    // The name record of a 7-character name: payload 16, record 40 bytes.
    EXPECT_EQ(recs[0].event_word, 0x10000000u);
    EXPECT_EQ(recs[0].timestamp, 1000u);
    EXPECT_EQ(recs[0].pid, 42u);
    // The device id, 3, goes in the tid field of the name record as well as the kernel records.
    EXPECT_EQ(recs[0].tid, 3u);
    EXPECT_TRUE(recs[0].call_chain.empty());
    ASSERT_EQ(recs[0].payload.size(), 16u);
    EXPECT_EQ(U32(recs[0].payload, 0), 0u);
    EXPECT_EQ(U32(recs[0].payload, 4), 7u);
    // Seven characters and a terminator fill the 8 name bytes after the 4-byte id and the 4-byte
    // length.
    EXPECT_EQ(memcmp(recs[0].payload.data() + 8, "kern_a7\0", 8), 0);
    // Kernel, then a concurrent kernel of the same name: no second name.
    for (int i : {1, 2}) {
      const std::string& p = recs[i].payload;
      // The kind sets the low digit of the word: 1 for a kernel, 2 for a concurrent kernel.
      EXPECT_EQ(recs[i].event_word, i == 1 ? 0x10000001u : 0x10000002u);
      EXPECT_EQ(recs[i].timestamp, i == 1 ? 1000u : 2000u);
      EXPECT_EQ(recs[i].tid, 3u);
      // Payload layout: end and completed, six grid and block words from 16, the signed grid id at
      // 40, the name id at 48, then registers, shared memory config and launch type packed into 52
      // to 55, then device, static shared memory, correlation and stream ids.
      ASSERT_EQ(p.size(), 72u);
      EXPECT_EQ(U64(p, 0), recs[i].timestamp + 100);
      EXPECT_EQ(U64(p, 8), recs[i].timestamp + 150);
      for (int f = 0; f < 6; ++f) EXPECT_EQ(U32(p, 16 + 4 * f), static_cast<uint32_t>(f + 1));
      EXPECT_EQ(static_cast<int64_t>(U64(p, 40)), -7);
      EXPECT_EQ(U32(p, 48), 0u);
      EXPECT_EQ(U16(p, 52), 0x1234u);
      EXPECT_EQ(U8(p, 54), 0xABu);
      EXPECT_EQ(U8(p, 55), 0xCDu);
      EXPECT_EQ(U32(p, 56), 3u);
      EXPECT_EQ(U32(p, 60), 4096u);
      EXPECT_EQ(U32(p, 64), 0xC0u);
      EXPECT_EQ(U32(p, 68), 0x57u);
    }
    // An 8-character name takes 16 bytes: payload 24; its id is 1.
    ASSERT_EQ(recs[3].payload.size(), 24u);
    EXPECT_EQ(U32(recs[3].payload, 0), 1u);
    EXPECT_EQ(U32(recs[3].payload, 4), 8u);
    EXPECT_EQ(NameOf(recs[3]), "kernel_8");
    // The third kernel points at name id 1.
    EXPECT_EQ(U32(recs[4].payload, 48), 1u);
  }));
}

// The named kernel takes id 0, so the first kernel without a name adds a single Unknown name
// record with id 1, written before it; the second shares that id and writes no name. The order is
// name, kernel, name, kernel, kernel.
TEST(CudaRecordsTest, KernelsWithoutANameShareTheUnknownId) {
  EXPECT_TRUE(RunInChild([] {
    Records r;
    const auto named = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, "first", 10);
    const auto k1 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, nullptr, 20);
    const auto k2 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, nullptr, 30);
    for (const auto* k : {&named, &k1, &k2}) {
      record_activity(&r.helper, 1, reinterpret_cast<const CUpti_Activity*>(k));
    }
    const auto recs = r.take();
    ASSERT_EQ(recs.size(), 5u);
    ASSERT_EQ(recs[2].event_word, 0x10000000u);
    ASSERT_EQ(recs[2].payload.size(), 16u);
    EXPECT_EQ(U32(recs[2].payload, 0), 1u);
    // The stored length is 0, although the text Unknown and its terminator take up the 8 name
    // bytes.
    EXPECT_EQ(U32(recs[2].payload, 4), 0u);  // len_name 0
    EXPECT_EQ(memcmp(recs[2].payload.data() + 8, "Unknown\0", 8), 0);
    EXPECT_EQ(U32(recs[3].payload, 48), 1u);
    EXPECT_EQ(U32(recs[4].payload, 48), 1u);
  }));
}

// The buffer size is appended to the 70000-character name, so each case brings a text not yet
// named. With a 4096-byte buffer the record fills it exactly: 24 header bytes, 8 for the id and
// length, 4063 characters and 1 terminator make 4096.
TEST(CudaRecordsTest, NamesTooLongForOneRecordAreCut) {
  EXPECT_TRUE(RunInChild([] {
    const std::string huge(70000, 'k');
    struct Case {
      size_t buffer_size;
      uint32_t chars;  // characters kept
    } cases[] = {{1 << 20, 65519}, {4096, 4096 - 32 - 1}};
    for (const Case& c : cases) {
      Records r(c.buffer_size);
      const std::string name = huge + std::to_string(c.buffer_size);
      const auto k = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, name.c_str(), 5);
      record_activity(&r.helper, 1, reinterpret_cast<const CUpti_Activity*>(&k));
      const auto recs = r.take();
      ASSERT_EQ(recs.size(), 2u) << c.buffer_size;
      EXPECT_EQ(U32(recs[0].payload, 4), c.chars);
      EXPECT_TRUE(NameOf(recs[0]) == name.substr(0, c.chars));
      EXPECT_EQ(recs[0].payload.size() % 8, 0u);
      // The cut name record still fits in one buffer, and the kernel record after it is written.
      EXPECT_LE(24 + recs[0].payload.size(), c.buffer_size);
      EXPECT_EQ(recs[1].event_word, 0x10000001u);
    }
  }));
}

// Runs in this process: none of these kinds writes a name record.
TEST(CudaRecordsTest, CopySetSyncAndApiActivityAreByteExact) {
  Records r;
  CUpti_ActivityMemcpy6 mc;
  memset(&mc, 0, sizeof(mc));
  mc.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
  mc.copyKind = 8;
  mc.srcKind = 1;
  mc.dstKind = 2;
  mc.flags = 3;
  mc.bytes = 1 << 20;
  mc.start = 100;
  mc.end = 200;
  mc.deviceId = 2;
  mc.contextId = 11;
  mc.streamId = 12;
  mc.correlationId = 13;
  mc.runtimeCorrelationId = 14;

  CUpti_ActivityMemcpyPtoP4 p2p;
  memset(&p2p, 0, sizeof(p2p));
  p2p.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
  p2p.copyKind = 10;
  p2p.srcKind = 4;
  p2p.dstKind = 5;
  p2p.flags = 6;
  p2p.bytes = 4096;
  p2p.start = 300;
  p2p.end = 400;
  p2p.deviceId = 1;
  p2p.streamId = 21;
  p2p.srcDeviceId = 22;
  p2p.srcContextId = 23;
  p2p.dstDeviceId = 24;
  p2p.dstContextId = 25;
  p2p.correlationId = 26;

  CUpti_ActivityMemset4 ms;
  memset(&ms, 0, sizeof(ms));
  ms.kind = CUPTI_ACTIVITY_KIND_MEMSET;
  ms.value = 0xFF;
  ms.bytes = 512;
  ms.start = 500;
  ms.end = 600;
  ms.deviceId = 5;
  ms.streamId = 31;
  ms.correlationId = 32;
  ms.flags = 33;
  ms.memoryKind = 34;

  CUpti_ActivitySynchronization2 sy;
  memset(&sy, 0, sizeof(sy));
  sy.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
  sy.type = CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE;
  sy.start = 700;
  sy.end = 800;
  sy.correlationId = 41;
  sy.streamId = 42;
  sy.cudaEventId = 43;

  CUpti_ActivityAPI drv;
  memset(&drv, 0, sizeof(drv));
  drv.kind = CUPTI_ACTIVITY_KIND_DRIVER;
  drv.cbid = 99;
  drv.start = 900;
  drv.end = 950;
  drv.processId = 51;
  drv.threadId = 52;
  drv.correlationId = 53;
  drv.returnValue = 54;
  CUpti_ActivityAPI rt = drv;
  rt.kind = CUPTI_ACTIVITY_KIND_RUNTIME;
  rt.start = 1000;

  // Kinds that produce nothing.
  uint32_t skipped[][8] = {{CUPTI_ACTIVITY_KIND_CONTEXT}, {CUPTI_ACTIVITY_KIND_NAME}, {39}, {60}};

  // The skipped kinds are interleaved with the others. Each is a zeroed 32-byte block holding only
  // its kind in the first word, and it must add no record or change the order of the records after
  // it.
  for (const void* a : {static_cast<const void*>(&mc), static_cast<const void*>(&skipped[0]),
                        static_cast<const void*>(&p2p), static_cast<const void*>(&skipped[1]),
                        static_cast<const void*>(&ms), static_cast<const void*>(&sy),
                        static_cast<const void*>(&skipped[2]), static_cast<const void*>(&drv),
                        static_cast<const void*>(&rt), static_cast<const void*>(&skipped[3])}) {
    // pid comes from the argument, 77, and not from the activity; the driver record's processId,
    // 51, goes into its payload instead.
    record_activity(&r.helper, 77, static_cast<const CUpti_Activity*>(a));
  }
  const auto recs = r.take();
  ASSERT_EQ(recs.size(), 6u);
  // The word is 0x10000000 plus the sub-kind times 4096 plus a kind code: memcpy 4, peer-to-peer
  // 5, memset 6, sync 3, driver 7, runtime 8. For example, the memcpy word 0x10008004 is copy kind
  // 8 times 4096 (0x8000) plus 4.
  struct Expect {
    uint32_t word;
    uint64_t ts;
    uint32_t tid;
    size_t payload;
  } expect[] = {
      {0x10008004u, 100, 2, 40},   // memcpy, copy kind 8
      {0x1000A005u, 300, 1, 48},   // peer-to-peer, copy kind 10
      {0x10002006u, 500, 5, 32},   // memset: sub-kind 2 always
      {0x10000000u + CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE * 4096u + 3u, 700,
       43, 16},                    // sync: the CUDA event id as tid
      {0x10000007u, 900, 52, 24},  // driver
      {0x10000008u, 1000, 52, 24}, // runtime
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(recs[i].event_word, expect[i].word) << i;
    EXPECT_EQ(recs[i].timestamp, expect[i].ts) << i;
    // tid is the device id for copies and memset, the CUDA event id for sync, and threadId for
    // driver and runtime.
    EXPECT_EQ(recs[i].tid, expect[i].tid) << i;
    EXPECT_EQ(recs[i].pid, 77u) << i;
    EXPECT_EQ(recs[i].payload.size(), expect[i].payload) << i;
  }
  const std::string& m = recs[0].payload;
  EXPECT_EQ(U64(m, 0), 200u);
  EXPECT_EQ(U64(m, 8), 1u << 20);
  // copyKind, srcKind, dstKind and flags are packed one byte each, low byte first, so 8, 1, 2, 3
  // read back as 0x03020108.
  EXPECT_EQ(U32(m, 16), 0x03020108u);
  // Correlation, stream, runtime correlation and context ids follow at 24 to 36; bytes 20 to 23
  // are not checked.
  EXPECT_EQ(U32(m, 24), 13u);
  EXPECT_EQ(U32(m, 28), 12u);
  EXPECT_EQ(U32(m, 32), 14u);
  EXPECT_EQ(U32(m, 36), 11u);
  const std::string& p = recs[1].payload;
  EXPECT_EQ(U64(p, 0), 400u);
  EXPECT_EQ(U64(p, 8), 4096u);
  // Same packing as memcpy, with copy kind 10 in the low byte; then source and destination device
  // ids, correlation, stream, and source and destination context ids.
  EXPECT_EQ(U32(p, 16), 0x0605040Au);
  EXPECT_EQ(U32(p, 24), 22u);
  EXPECT_EQ(U32(p, 28), 24u);
  EXPECT_EQ(U32(p, 32), 26u);
  EXPECT_EQ(U32(p, 36), 21u);
  EXPECT_EQ(U32(p, 40), 23u);
  EXPECT_EQ(U32(p, 44), 25u);
  const std::string& s = recs[2].payload;
  EXPECT_EQ(U64(s, 0), 600u);
  EXPECT_EQ(U64(s, 8), 512u);
  // Value, correlation and stream ids, then flags and memory kind as 16-bit fields at 28 and 30.
  EXPECT_EQ(U32(s, 16), 0xFFu);
  EXPECT_EQ(U32(s, 20), 32u);
  EXPECT_EQ(U32(s, 24), 31u);
  EXPECT_EQ(U16(s, 28), 33u);
  EXPECT_EQ(U16(s, 30), 34u);
  const std::string& y = recs[3].payload;
  // End, then correlation and stream ids; the event id went into tid instead.
  EXPECT_EQ(U64(y, 0), 800u);
  EXPECT_EQ(U32(y, 8), 41u);
  EXPECT_EQ(U32(y, 12), 42u);
  for (int i : {4, 5}) {
    const std::string& d = recs[i].payload;
    // rt is a copy of drv with only kind and start changed, so both payloads hold the same end,
    // 950, and the same ids.
    EXPECT_EQ(U64(d, 0), 950u);
    EXPECT_EQ(U32(d, 8), 51u);
    EXPECT_EQ(U32(d, 12), 52u);
    EXPECT_EQ(U32(d, 16), 53u);
    EXPECT_EQ(U32(d, 20), 54u);
  }
}

// Four calls with 0, 5, 32 and 1 frames. The two symbol texts, cuLaunchKernel and null (read as
// Unknown), give two name records, ids 0 and 1; the test runs in a child because these ids are
// process-wide.
TEST(CudaRecordsTest, ApiCallRecordsPackTheCallChain) {
  EXPECT_TRUE(RunInChild([] {
    Records r;
    uint64_t frames[32];
    for (int i = 0; i < 32; ++i) frames[i] = 0x1000 + i;
    struct Case {
      int n;
      const char* symbol;
      size_t record_size;
    } cases[] = {{0, "cuLaunchKernel", 48}, {5, "cuLaunchKernel", 96}, {32, nullptr, 304},
                 {1, nullptr, 64}};
    for (const Case& c : cases) {
      write_api_call(&r.helper, 9, 1234, CUPTI_CB_DOMAIN_DRIVER_API, 307, c.symbol, 55, 5000,
                     6000, frames, c.n);
    }
    const auto recs = r.take();
    // Two names, each written before its first call's record.
    ASSERT_EQ(recs.size(), 6u);
    // API name records have their own word, 0x10001000, unlike the kernel name word 0x10000000,
    // and take the call's start time and tid; 14 is the length of cuLaunchKernel.
    EXPECT_EQ(recs[0].event_word, 0x10001000u);
    EXPECT_EQ(recs[0].timestamp, 5000u);
    EXPECT_EQ(recs[0].tid, 1234u);
    EXPECT_EQ(U32(recs[0].payload, 0), 0u);
    EXPECT_EQ(U32(recs[0].payload, 4), 14u);
    EXPECT_EQ(NameOf(recs[0]), "cuLaunchKernel");
    EXPECT_EQ(recs[3].event_word, 0x10001000u);
    ASSERT_EQ(recs[3].payload.size(), 16u);
    EXPECT_EQ(U32(recs[3].payload, 0), 1u);
    EXPECT_EQ(U32(recs[3].payload, 4), 0u);
    EXPECT_EQ(NameOf(recs[3]), "Unknown");
    const TraceRecord* calls[] = {&recs[1], &recs[2], &recs[4], &recs[5]};
    for (size_t i = 0; i < 4; ++i) {
      const TraceRecord& rec = *calls[i];
      const Case& c = cases[i];
      EXPECT_EQ(rec.event_word, 0x10000009u);
      EXPECT_EQ(rec.timestamp, 5000u);
      EXPECT_EQ(rec.pid, 9u);
      EXPECT_EQ(rec.tid, 1234u);
      // The size is the 24-byte header, 16 bytes per frame pair and the 24-byte payload. An odd
      // frame count is padded with a zero, so 5 frames give 3 pairs and 24 + 48 + 24 = 96, 1 frame
      // gives 64, and 32 frames give 16 pairs and 304.
      EXPECT_EQ(24 + 16 * rec.call_chain.size() + rec.payload.size(), c.record_size);
      // Slot a is the from of pair a/2 when a is even and its to when a is odd; slots past n must
      // be zero.
      for (int a = 0; a < 2 * static_cast<int>(rec.call_chain.size()); ++a) {
        const uint64_t got = a % 2 == 0 ? rec.call_chain[a / 2].from : rec.call_chain[a / 2].to;
        EXPECT_EQ(got, a < c.n ? frames[a] : 0u) << c.n << " slot " << a;
      }
      ASSERT_EQ(rec.payload.size(), 24u);
      // Payload: end time, domain (1 here), callback id 307, correlation id 55, then the name id.
      EXPECT_EQ(U64(rec.payload, 0), 6000u);
      EXPECT_EQ(U32(rec.payload, 8), 1u);
      EXPECT_EQ(U32(rec.payload, 12), 307u);
      EXPECT_EQ(U32(rec.payload, 16), 55u);
      EXPECT_EQ(U32(rec.payload, 20), c.symbol != nullptr ? 0u : 1u);
    }
  }));
}

// A clock that runs fast while the helper waits for a buffer, so that its
// wait without a writer gives up at once.
class FastEnv : public Env {
 public:
  // Each clock read moves 200 ms ahead, and sleeps return at once, so a wait measured on this
  // clock ends after a few reads.
  uint64_t NowWallNanos() override { return now += 200000000; }
  void SleepForMicroseconds(uint64_t) override {}
  uint64_t now = 1;
};

// Two buffers of 256 bytes; once the spare is taken away, only the current buffer remains.
TEST(CudaRecordsTest, ANameRecordTheHelperRefusedIsWrittenAtTheNextUse) {
  EXPECT_TRUE(RunInChild([] {
    FastEnv env;
    QVPQueue<QVPBuffer> fill(2, 256);
    QVPQueue<QVPBuffer> write;
    QVPBufferRecordHelper h(&fill, &write, &env);
    // Take the spare buffer away: the current one (256 bytes) fills up.
    QVPBuffer* spare = nullptr;
    fill.pop(&spare);
    ASSERT_NE(spare, nullptr);
    // A filler record of 24 + 208 bytes leaves 24 free, too little for the 48-byte name record (24
    // + 8 + 16) or the 96-byte kernel record.
    h.new_record(0, 0u, 0, 0, 0, 208);  // 232 of 256 bytes used
    const auto k1 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, "retry_me", 1);
    record_activity(&h, 1, reinterpret_cast<const CUpti_Activity*>(&k1));
    // Because the name record was dropped, the next kernel of that name writes it first.
    EXPECT_EQ(h.dropped_records(), 2u);  // name and kernel
    // With the spare back, the helper has a new buffer to move on to.
    fill.push(spare);
    const auto k2 = Kernel(CUPTI_ACTIVITY_KIND_KERNEL, "retry_me", 2);
    record_activity(&h, 1, reinterpret_cast<const CUpti_Activity*>(&k2));
    const auto recs = TakeRecords(&h, &fill, &write);
    // The first kernel's records are gone; the second kernel writes the name record and then
    // itself.
    ASSERT_EQ(recs.size(), 3u);  // the filler, the name, the kernel
    EXPECT_EQ(recs[1].event_word, 0x10000000u);
    EXPECT_EQ(NameOf(recs[1]), "retry_me");
    // The kernel refers to the id of the name record written for it.
    EXPECT_EQ(U32(recs[2].payload, 48), U32(recs[1].payload, 0));
  }));
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaRecordsTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
