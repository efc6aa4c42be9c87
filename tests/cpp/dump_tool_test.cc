// qvprof-dump on hostile input: bucket headers that claim gigabytes, a real
// decompression bomb under a memory limit, FIFOs, files cut by a kill
// (--partial), and header texts holding control characters. The tool runs
// as a child process with a time limit, and where memory matters under
// RLIMIT_AS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvprecord.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"

namespace qvprofiler {
namespace {

using qvprof_test::ReadFile;
using qvprof_test::TempDir;
using qvprof_test::WriteFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr uint64_t kMiB = 1 << 20;

struct DumpRun {
  int exit_code = -1;  // -1: killed or did not exit
  std::string out;
  uint64_t max_rss_kib = 0;
};

// Runs qvprof-dump with args, killed after 60 s; with as_limit != 0 under
// that address-space limit (RLIMIT_AS). The sanitizer runtime needs far
// more address space than any limit would allow, so there the limit is left
// out and the caller checks the peak memory instead.
DumpRun RunDump(const std::vector<std::string>& args, uint64_t as_limit = 0) {
  DumpRun r;
  const char* bin = getenv("QVPROF_TEST_BINARY_DIR");
  if (bin == nullptr) {
    ADD_FAILURE() << "QVPROF_TEST_BINARY_DIR is not set: run through ctest";
    return r;
  }
  const std::string tool = std::string(bin) + "/qvprof-dump";
  TempDir dir;
  const std::string out_path = dir.file("out");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(120);
    dup2(fd, 1);
    dup2(fd, 2);
    if (as_limit != 0 && !kAddressSanitizer) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = as_limit;
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(121);
    }
    execv(tool.c_str(), argv.data());
    _exit(122);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof(ru));
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      ADD_FAILURE() << "qvprof-dump did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.max_rss_kib = static_cast<uint64_t>(ru.ru_maxrss);
  r.out = ReadFile(out_path);
  return r;
}

// One 32-byte record: its event word and timestamp.
struct Rec {
  uint32_t event;
  uint64_t timestamp;
};

// Appends one bucket of 32-byte records to a file.
void AddBucket(int fd, const std::vector<Rec>& recs) {
  std::vector<uint64_t> storage((sizeof(QVPBuffer) + 32 * recs.size() + 7) / 8 + 1, 0);
  QVPBuffer* b = reinterpret_cast<QVPBuffer*>(storage.data());
  b->len_buffer = static_cast<uint32_t>(32 * recs.size());
  for (const Rec& rec : recs) {
    QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer + b->num_bytes);
    r->timestamp = rec.timestamp;
    r->event_type = rec.event;
    r->pid = 1;
    r->tid = 1;
    r->call_chain_size = 0;
    r->payload_size = 8;
    std::memset(r->data, 'p', 8);
    b->num_bytes += 32;
  }
  QVPBucketWriter w(fd, 1);
  ASSERT_TRUE(w.write_bucket(b).ok());
}

// 10 markers with timestamps from first_ts on.
std::vector<Rec> Markers(uint64_t first_ts) {
  std::vector<Rec> recs;
  for (uint64_t i = 0; i < 10; ++i) {
    recs.push_back({QVPRecordEventType::pack(ANNOTATION, 0, 3), first_ts + i});
  }
  return recs;
}

// A sound trace file of the given buckets, its header counts left at 0 (as
// while it is written) unless complete; returns its bytes.
std::string MakeTrace(const std::string& path, const std::vector<std::vector<Rec>>& buckets,
                      bool complete = true, const std::string& hostname = "host") {
  FileHeaderPtr h = new_file_header("cpu", "job", hostname, "inst");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  const size_t hsize = get_header_size(h.get());
  EXPECT_EQ(write(fd, h.get(), hsize), static_cast<ssize_t>(hsize));
  uint32_t max_c = 0, max_u = 0;
  for (const std::vector<Rec>& recs : buckets) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    AddBucket(fd, recs);
    QVPFileBucket b;
    EXPECT_EQ(pread(fd, &b, sizeof(b), at), static_cast<ssize_t>(sizeof(b)));
    max_c = std::max(max_c, b.compressed_size);
    max_u = std::max(max_u, b.uncompressed_size + 8);
  }
  if (complete) {
    h->num_buckets = static_cast<uint32_t>(buckets.size());
    h->max_bucket_size = max_c;
    h->max_uncompressed_size = max_u;
    EXPECT_EQ(pwrite(fd, h.get(), hsize, 0), static_cast<ssize_t>(hsize));
  }
  close(fd);
  return ReadFile(path);
}

// A sound trace file of `buckets` buckets of 10 markers each.
std::string MakeTrace(const std::string& path, int buckets, bool complete = true,
                      const std::string& hostname = "host") {
  std::vector<std::vector<Rec>> recs;
  for (int i = 0; i < buckets; ++i) recs.push_back(Markers(1000 * (i + 1)));
  return MakeTrace(path, recs, complete, hostname);
}

// A bucket header stating `stated` uncompressed bytes, followed by `data`.
std::string Bucket(uint32_t stated, uint64_t records, const std::string& data) {
  QVPFileBucket b;
  std::memset(&b, 0, sizeof(b));
  b.tmin = 1;
  b.tmax = 1;
  b.number_of_records_in_bucket = records;
  b.compressed_size = static_cast<uint32_t>(data.size());
  b.uncompressed_size = stated;
  return std::string(reinterpret_cast<const char*>(&b), sizeof(b)) + data;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class DumpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("QVPROF_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
    good_ = dir_.file("good.qvpraw");
    MakeTrace(good_, 2);
  }
  TempDir dir_;
  std::string good_;
};

// A bucket header that claims 4 GiB from 4 MiB of data: the tool reports
// it without allocating what it claims, and reports the sound files around
// it. Under a 256 MiB address-space limit the claim alone used to abort the
// tool before it printed anything.
TEST_F(DumpToolTest, ClaimedGigabytesCostNothing) {
  std::string data(4 * kMiB, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  data[0] = 0x78;  // a zlib header, so that the claim is looked at further
  data[1] = 0x01;
  const std::string claim = dir_.file("claim.qvpraw");
  WriteFile(claim, ReadFile(good_) + Bucket(UINT32_MAX, 1, data));
  DumpRun r = RunDump({good_, claim, good_}, 256 * kMiB);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(Count(r.out, "structure: OK\n"), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "structure: FAULT bucket 2 at offset"), 1u) << r.out;
  EXPECT_LT(r.max_rss_kib, 256 * 1024u) << r.out;
}

// A real decompression bomb (512 MiB of zeros in under 1 MiB) whose output
// does not fit the memory limit: reported as that file's FAULT, and the
// next file is still read.
TEST_F(DumpToolTest, BombBeyondTheMemoryLimitIsOneFilesFault) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "needs RLIMIT_AS, which the address sanitizer's runtime cannot run under";
  }
  const uint32_t stated = 512 * kMiB;
  std::string compressed;
  {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
    std::vector<char> zeros(kMiB, 0);
    std::vector<char> chunk(kMiB);
    for (uint64_t done = 0; done <= stated; done += kMiB) {
      const bool last = done == stated;
      zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
      zs.avail_in = last ? 0 : kMiB;
      int rc;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        compressed.append(chunk.data(), chunk.size() - zs.avail_out);
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
  }
  ASSERT_LT(compressed.size(), kMiB);
  const std::string bomb = dir_.file("bomb.qvpraw");
  WriteFile(bomb, ReadFile(good_) + Bucket(stated, stated / 24, compressed));
  DumpRun r = RunDump({bomb, good_}, 256 * kMiB);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("structure: FAULT bucket 2: not enough memory to decompress it"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, "structure: OK\n"), 1u) << r.out;
  EXPECT_NE(r.out.find("file: " + good_), std::string::npos) << r.out;
}

// A zlib stream (without its end) that inflates to `mib` MiB of zeros: a
// first block, then one self-contained block repeated. Each block ends in a
// full flush, so no block refers back into another and the repeated bytes
// stay a valid stream; its end never comes, as no reader gets that far.
std::string ZerosStream(uint64_t mib) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  std::vector<char> zeros(kMiB, 0);
  std::vector<char> out(kMiB);
  auto block = [&] {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(zs.avail_in, 0u);
    return std::string(out.data(), out.size() - zs.avail_out);
  };
  std::string stream = block();
  const std::string again = block();
  deflateEnd(&zs);
  stream.reserve(stream.size() + (mib - 1) * again.size());
  for (uint64_t i = 1; i < mib; ++i) stream += again;
  return stream;
}

// A bucket stating more than the largest record buffer a writer fills,
// whose data (6 MiB on disk) inflates to 6 GiB: refused before anything is
// decompressed, with a message saying why. Decompressed, it would take the
// stated 4 GiB; under the memory limit it used to end in "not enough
// memory" after allocating all the limit allows.
TEST_F(DumpToolTest, BucketBeyondTheLargestBufferIsRefused) {
  const std::string data = ZerosStream(6 * 1024);
  ASSERT_LT(data.size(), 8 * kMiB);
  const std::string good = ReadFile(good_);
  const uint32_t stated[] = {UINT32_MAX, kMaxBucketRecordBytes + 1};
  for (uint32_t n : stated) {
    SCOPED_TRACE(n);
    const std::string bomb = dir_.file("bomb.qvpraw");
    WriteFile(bomb, good + Bucket(n, n / 32, data));
    DumpRun r = RunDump({bomb, good_}, 256 * kMiB);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("structure: FAULT bucket 2 at offset " + std::to_string(good.size()) +
                         ": states " + std::to_string(n) +
                         " uncompressed bytes, more than the largest record buffer a writer "
                         "fills (4293918720 bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Count(r.out, "structure: OK\n"), 1u) << r.out;
    EXPECT_LT(r.max_rss_kib, 256 * 1024u) << r.out;
  }
}

// The header's numbers are unsigned and printed as such: a "Compression"
// of 4294000009 is not shown as -967287, nor any other field past 2^31 as
// a negative number.
TEST_F(DumpToolTest, HeaderNumbersArePrintedUnsigned) {
  struct Case {
    size_t offset;  // of the 32-bit field in the header
    uint32_t value;
    const char* line;
  } cases[] = {
      {offsetof(QVPFileHeader, compression), 4294000009u, "\tcompression= 4294000009,\n"},
      {offsetof(QVPFileHeader, pid), 4000000000u, "\tpid= 4000000000,\n"},
      {offsetof(QVPFileHeader, max_bucket_size), 3000000000u, "\tmax_bucket= 3000000000,\n"},
      {offsetof(QVPFileHeader, max_uncompressed_size), UINT32_MAX,
       "\tmax_uncompressed= 4294967295,\n"},
      {offsetof(QVPFileHeader, num_buckets), 2147483648u, "\tnum_buckets= 2147483648,\n"},
      {offsetof(QVPFileHeader, compression_dict_size), 2147483649u,
       "\tcomp_dict_size= 2147483649,\n"},
      {offsetof(QVPFileHeader, cpu_model), 4294967294u, "\tcpu_model= 4294967294,\n"},
  };
  std::string bytes = ReadFile(good_);
  for (const Case& c : cases) std::memcpy(&bytes[c.offset], &c.value, sizeof(c.value));
  const std::string big = dir_.file("big.qvpraw");
  WriteFile(big, bytes);
  DumpRun r = RunDump({big});
  for (const Case& c : cases) EXPECT_EQ(Count(r.out, c.line), 1u) << c.line << r.out;
  EXPECT_EQ(r.out.find("= -"), std::string::npos) << r.out;
}

// A FIFO given as a trace file is refused at once (it used to block the
// tool for ever); the next file is read.
TEST_F(DumpToolTest, FifoIsRefused) {
  const std::string fifo = dir_.file("fifo.qvpraw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DumpRun r = RunDump({fifo, good_});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("structure: FAULT Cannot open " + fifo + ": not a regular file"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, "structure: OK\n"), 1u) << r.out;
}

// The name of a file that cannot be opened is printed escaped in its FAULT
// line, as in its "file:" line: a newline in it forges no line.
TEST_F(DumpToolTest, UnopenableNamesArePrintedEscaped) {
  const std::string fifo = dir_.file("fifo\nstructure: OK\x1b");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_.file("missing\nstructure: OK"), "No such file or directory"},
      {fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    DumpRun r = RunDump({c.path});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string escaped = escape_text(c.path);
    EXPECT_EQ(r.out, "file: " + escaped + "\nstructure: FAULT Cannot open " + escaped + ": " +
                         c.reason + "\n");
  }
}

// --partial on a file whose writer was killed: the complete buckets are
// reported, the cut one is named, and the file is sound when everything
// before the cut is. Without --partial the cut is a fault; damage before
// the cut is a fault either way.
TEST_F(DumpToolTest, PartialReportsTheBucketsBeforeTheCut) {
  const std::string live = dir_.file("live.qvpraw");
  const std::string bytes = MakeTrace(live, 3, /*complete=*/false);
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(live, &tf, TraceReadOptions{false}).ok());
  const size_t third = tf.buckets[2].offset;
  struct Case {
    const char* name;
    size_t length;
  };
  const Case cases[] = {{"inside the bucket header", third + 10},
                        {"inside the compressed data", bytes.size() - 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = dir_.file("cut.qvpraw");
    WriteFile(cut, bytes.substr(0, c.length));
    DumpRun r = RunDump({"--partial", cut});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nbuckets: 2\nrecords: 20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ncut: the last bucket is incomplete: bucket 2 at offset " +
                         std::to_string(third)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nstructure: OK\n"), std::string::npos) << r.out;
    r = RunDump({cut});
    EXPECT_EQ(r.exit_code, 1) << r.out;
  }
  std::string damaged = bytes.substr(0, bytes.size() - 5);
  damaged[tf.buckets[0].offset + 16] ^= 1;  // record count of the first bucket
  const std::string bad = dir_.file("bad.qvpraw");
  WriteFile(bad, damaged);
  DumpRun r = RunDump({"--partial", bad});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("structure: FAULT bucket 0"), std::string::npos) << r.out;
}

// Header texts come from the traced job's environment: control characters
// in them are printed escaped, never raw.
TEST_F(DumpToolTest, HeaderTextsArePrintedEscaped) {
  const std::string evil = dir_.file("evil.qvpraw");
  MakeTrace(evil, 1, true, "node\x1b[2J\x07\n\"x\\\xc3\xa9");
  DumpRun r = RunDump({evil});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\tHostname= \"node\\x1b[2J\\x07\\n\\\"x\\\\\\xc3\\xa9\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// CPU CONFIGURATION records carry the raw monotonic clock, the other CPU
// records the perf clock: the CPU span covers the perf-clock records only,
// and says so. Here the CONFIGURATION records lie 289 ms after a 350 ms
// capture.
TEST_F(DumpToolTest, CpuSpanCoversPerfClockRecordsOnly) {
  const uint64_t perf0 = 5000000000, raw = perf0 + 350000000 + 289000000;
  auto cpu = [](uint32_t kind, uint64_t ts) {
    return Rec{QVPRecordEventType::pack(CPU, 2, kind), ts};
  };
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    const char* want;  // nullptr: no CPU span line
  } cases[] = {
      {"configuration after the samples",
       {cpu(0, raw), cpu(0, raw + 10), cpu(1, perf0), cpu(6, perf0 + 1000),
        cpu(1, perf0 + 350000000)},
       "\ncpu_span_ns: 350000000 (perf clock)\n"},
      {"configuration before the samples",
       {cpu(0, 1), cpu(8, perf0), cpu(1, perf0 + 7)},
       "\ncpu_span_ns: 7 (perf clock)\n"},
      {"configuration records only", {cpu(0, raw), cpu(0, raw + 10)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("cpu.qvpraw");
    std::vector<Rec> recs = c.recs;
    recs.push_back({QVPRecordEventType::pack(ANNOTATION, 0, 3), 42});
    MakeTrace(path, {recs});
    DumpRun r = RunDump({path});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nspan_ns: 0\n"), std::string::npos) << r.out;
    if (c.want != nullptr) {
      EXPECT_EQ(Count(r.out, "cpu_span_ns: "), 1u) << r.out;
      EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("cpu_span_ns"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace qvprofiler
