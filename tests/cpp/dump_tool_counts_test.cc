// qvprof-dump's counts and checks on trace files the writer made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "tests/support/child.h"
#include "tests/support/file_writer_fixture.h"

namespace qvprofiler {
namespace {

using qvprof_test::FileWriterTest;
using qvprof_test::ReadFile;
using qvprof_test::WriteFile;
using qvprof_test::wait_for;

// Runs the dump tool; returns its exit code and output.
int run_dump(const std::string& args, std::string* out) {
  // Callers skip the test when this is unset; a null bin here would make the string constructor
  // fail.
  const char* bin = getenv("QVPROF_TEST_BINARY_DIR");
  // Redirecting stderr into stdout puts the tool's fault messages in out too.
  std::string cmd = std::string(bin) + "/qvprof-dump " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  // A tool killed by a signal gives -1, the same as a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(FileWriterTest, DumpToolCountsAndChecks) {
  if (getenv("QVPROF_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("d")).ok());
  push_buffer();
  push_buffer();
  ASSERT_TRUE(w->stop().ok());
  const std::string name = dir_.file("d_0.qvpraw");
  std::string out;
  ASSERT_EQ(run_dump(name, &out), 0) << out;
  // Each expected line is framed by newlines so that it matches a whole line. span_ns 255 is tmax
  // 1255 minus tmin 1000.
  for (const char* line : {"\nbuckets: 2\n", "\nrecords: 256\n", "\nANNOTATION/BEGIN: 64\n",
                           "\nANNOTATION/MARKER: 64\n", "\ntmin: 1000\n", "\ntmax: 1255\n",
                           "\nstructure: OK\n", "\tHostname= \"node/1\"\n",
                           "\nspan_ns: 255\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  std::string bytes = ReadFile(name);
  // Dropping the last 3 bytes cuts the final bucket short. The sound file listed first does not
  // keep the exit code at 0.
  WriteFile(dir_.file("cut.qvpraw"), bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(run_dump(name + " " + dir_.file("cut.qvpraw"), &out), 1) << out;
  EXPECT_NE(out.find("structure: FAULT"), std::string::npos) << out;
}

// CPU records get their kind names, the LOST records' counts are summed, and
// --per-tid counts CPU records per thread.
TEST_F(FileWriterTest, DumpToolCountsCpuRecordsPerThread) {
  if (getenv("QVPROF_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  auto w = make_writer();
  ASSERT_TRUE(w->start(dir_.file("cpu")).ok());
  QVPBuffer* b = nullptr;
  // Blocks, with a bound, until a free buffer comes from the fill queue.
  ASSERT_TRUE(wait_for([&] {
    fill_.pop(&b);
    return b != nullptr;
  }));
  // kind, tid, call-chain entries, payload bytes, LOST count.
  struct Rec {
    uint32_t kind, tid;
    uint16_t chain, payload;
    uint64_t lost;
  };
  // The expected lines map kind 0 to CONFIGURATION, 1 to SAMPLE, 2 to THROTTLE, 4 to LOST, 6 to
  // MMAP and 8 to EXIT. The two LOST records carry 5 and 7, summed to cpu_lost_samples 12.
  const Rec recs[] = {{0, 7, 0, 48, 0},  {1, 11, 2, 24, 0}, {1, 11, 0, 24, 0},
                      {1, 12, 1, 24, 0}, {4, 12, 0, 24, 5}, {4, 11, 0, 24, 7},
                      {2, 12, 0, 16, 0}, {6, 7, 0, 56, 0},  {8, 12, 0, 24, 0}};
  // Timestamps run 1 to 9. The expected cpu_span_ns of 7 is 9 minus 2, so the CONFIGURATION record
  // at 1 is left out of the CPU span.
  uint64_t t = 1;
  for (const Rec& r : recs) {
    QVPRecord* rec = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
    const size_t size = record_size(r.chain, r.payload);
    // Zeroing the whole record makes the unused chain and payload bytes fixed, and leaves a lost
    // count of 0 in the records that are not LOST.
    std::memset(rec, 0, size);
    write_record_header(rec, t++, QVPRecordEventType::pack(CPU, 3, r.kind), 7, r.tid,
                        r.chain, r.payload);
    // The count goes right after the call-chain entries of 16 bytes each, plus 16 more bytes. For
    // the chain-0 LOST records that is data offset 16, inside their 24-byte payload.
    std::memcpy(rec->data + 16 * r.chain + 16, &r.lost, 8);
    // Moving num_bytes on by the record's size makes the next record start right after this one.
    b->num_bytes += static_cast<uint32_t>(size);
  }
  write_.push(b);
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->stop().ok());
  std::string out;
  ASSERT_EQ(run_dump("--per-tid " + dir_.file("cpu_0.qvpraw"), &out), 0) << out;
  for (const char* line :
       {"\nCPU/CONFIGURATION: 1\n", "\nCPU/SAMPLE: 3\n", "\nCPU/THROTTLE: 1\n",
        "\nCPU/LOST: 2\n", "\nCPU/MMAP: 1\n", "\nCPU/EXIT: 1\n", "\ncpu_lost_samples: 12\n",
        "\ntid 11 CPU/SAMPLE: 2\n", "\ntid 12 CPU/SAMPLE: 1\n", "\ntid 12 CPU/LOST: 1\n",
        "\ntid 7 CPU/MMAP: 1\n", "\ncpu_span_ns: 7 (perf clock)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Without the flag there are no per-thread lines.
  ASSERT_EQ(run_dump(dir_.file("cpu_0.qvpraw"), &out), 0) << out;
  // The totals are still printed without --per-tid; only the lines starting with "tid" go away.
  EXPECT_EQ(out.find("\ntid "), std::string::npos) << out;
  EXPECT_NE(out.find("\ncpu_lost_samples: 12\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace qvprofiler
