// A trace file, or its directory, removed while it is written: the file
// writer notices when it closes or rotates the file that the file has no
// name left, and stop fails naming the file, instead of reporting success
// for a trace that is gone. Through the file writer and through the
// process-wide profiler (in child processes).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/quoted.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::ListDir;
using qvprof_test::RunInChild;
using qvprof_test::TempDir;

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kT0 = (1700000040ull + 30) * kSec;  // 30 s past a whole minute
constexpr int kBuffers = 4;
constexpr size_t kBufferSize = 4096;

// A settable wall clock, for rotations.
class ClockEnv : public Env {
 public:
  uint64_t NowWallNanos() override { return now.load(); }
  std::atomic<uint64_t> now{kT0};
};

// The bound only ends a test that would hang; it is no timing expectation.
bool wait_for(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Removes a directory and the plain files in it.
void remove_dir(const std::string& dir) {
  for (const std::string& name : ListDir(dir)) ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
}

class TraceRemovedTest : public ::testing::Test {
 protected:
  TraceRemovedTest() : fill_(kBuffers, kBufferSize), out_(dir_.file("out")) {
    EXPECT_EQ(mkdir(out_.c_str(), 0775), 0);
  }

  // The environment variables a writer reads when it is made.
  std::unique_ptr<QVPFileWriter> make_writer(bool hosted) {
    if (hosted) {
      setenv("QV_CURRENT_HOST", "", 1);
    } else {
      unsetenv("QV_CURRENT_HOST");
    }
    setenv("QVP_FILE_ROTATION_DURATION_SECONDS", "60", 1);
    JobMetadata md;
    md.hostname = "node";
    std::unique_ptr<QVPFileWriter> w(new QVPFileWriter(&fill_, &write_, md, 1000001, &env_));
    unsetenv("QV_CURRENT_HOST");
    unsetenv("QVP_FILE_ROTATION_DURATION_SECONDS");
    return w;
  }

  // Queues one buffer holding one 32-byte record.
  void push_buffer() {
    QVPBuffer* b = nullptr;
    ASSERT_TRUE(wait_for([&] {
      fill_.pop(&b);
      return b != nullptr;
    }));
    QVPRecord* r = reinterpret_cast<QVPRecord*>(b->record_buffer);
    std::memset(r, 0, 32);
    r->timestamp = 1;
    r->event_type = QVPRecordEventType::pack(ANNOTATION, 0, 3);
    r->payload_size = 8;
    b->num_bytes = 32;
    write_.push(b);
  }

  bool all_written() {
    return wait_for([&] { return write_.size() == 0 && fill_.size() == kBuffers; });
  }

  // Moves the wall clock past the next rotation time and waits until the
  // writer thread has rotated to a file other than `from`.
  bool rotate_away_from(QVPFileWriter* w, const std::string& from) {
    env_.now = w->rotation_time() + kSec;
    write_.wake_waiters();
    return wait_for([&] { return w->filename() != from; });
  }

  // As every status names a file: escaped, between double quotes.
  static std::string removed_text(const std::string& path) {
    return "Trace file \"" + quoted_text(path) + "\" was removed while it was written";
  }

  TempDir dir_;
  QVPQueue<QVPBuffer> fill_;
  QVPQueue<QVPBuffer> write_;
  ClockEnv env_;
  std::string out_;
};

// The file or its whole directory removed while buckets are written: stop
// still ends the recording, and fails naming the file.
TEST_F(TraceRemovedTest, StopFailsNamingTheRemovedFile) {
  struct Case {
    const char* name;
    bool hosted;
    bool whole_directory;
  } cases[] = {
      {"directory removed", false, true},
      {"file removed", false, false},
      {"hosted, directory removed", true, true},
      {"hosted, temporary file removed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!exists(out_)) ASSERT_EQ(mkdir(out_.c_str(), 0775), 0);
    auto w = make_writer(c.hosted);
    ASSERT_TRUE(w->start(out_ + "/t").ok());
    const std::string name = w->filename();
    const std::string on_disk = c.hosted ? name + ".tmp" : name;
    ASSERT_TRUE(exists(on_disk));
    push_buffer();
    ASSERT_TRUE(all_written());
    if (c.whole_directory) {
      remove_dir(out_);
    } else {
      ASSERT_EQ(unlink(on_disk.c_str()), 0);
    }
    push_buffer();  // written into the file that has no name left
    Status s = w->stop();
    EXPECT_EQ(s.code(), error::FAILURE) << s;
    EXPECT_NE(s.message().find(removed_text(on_disk) + "; its 2 buckets are lost"),
              std::string::npos)
        << s;
    // Nothing to rename: no rename failure is reported, no file appears.
    EXPECT_EQ(s.message().find("renamed"), std::string::npos) << s;
    EXPECT_EQ(w->removed_files(), 1u);
    EXPECT_FALSE(w->recording());
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(on_disk));
    // A new start in a directory that is there again reports nothing old.
    if (!exists(out_)) ASSERT_EQ(mkdir(out_.c_str(), 0775), 0);
    ASSERT_TRUE(w->start(out_ + "/again").ok());
    push_buffer();
    EXPECT_TRUE(w->stop().ok());
    EXPECT_EQ(w->removed_files(), 0u);
    remove_dir(out_);
  }
}

// A file that holds no bucket loses nothing when it is removed, and a file
// moved to another name keeps its records: neither fails the stop.
TEST_F(TraceRemovedTest, NothingLostIsNoFailure) {
  {
    SCOPED_TRACE("removed before any bucket");
    auto w = make_writer(false);
    ASSERT_TRUE(w->start(out_ + "/empty").ok());
    remove_dir(out_);
    EXPECT_TRUE(w->stop().ok());
    ASSERT_EQ(mkdir(out_.c_str(), 0775), 0);
  }
  {
    SCOPED_TRACE("moved away");
    auto w = make_writer(false);
    ASSERT_TRUE(w->start(out_ + "/moved").ok());
    const std::string name = w->filename();
    push_buffer();
    ASSERT_TRUE(all_written());
    const std::string kept = dir_.file("kept.qvpraw");
    ASSERT_EQ(rename(name.c_str(), kept.c_str()), 0);
    EXPECT_TRUE(w->stop().ok());
    TraceFileContents tf;
    ASSERT_TRUE(read_trace_file(kept, &tf).ok());
    EXPECT_EQ(tf.header()->num_buckets, 1u);
  }
}

// A rotation notices that the file it completes was removed; recording
// goes on in the next file, and stop names the removed one.
TEST_F(TraceRemovedTest, RotationNoticesTheRemovedFile) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "plain");
    auto w = make_writer(hosted);
    ASSERT_TRUE(w->start(out_ + (hosted ? "/h" : "/r")).ok());
    const std::string first = w->filename();
    const std::string first_on_disk = hosted ? first + ".tmp" : first;
    push_buffer();
    ASSERT_TRUE(all_written());
    ASSERT_EQ(unlink(first_on_disk.c_str()), 0);
    ASSERT_TRUE(rotate_away_from(w.get(), first));
    const std::string second = w->filename();
    push_buffer();
    Status s = w->stop();
    EXPECT_EQ(s.code(), error::FAILURE) << s;
    EXPECT_NE(s.message().find(removed_text(first_on_disk) + "; its 1 buckets are lost"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.message().find("renamed"), std::string::npos) << s;
    EXPECT_FALSE(exists(first));
    TraceFileContents tf;
    ASSERT_TRUE(read_trace_file(second, &tf).ok());
    EXPECT_EQ(tf.header()->num_buckets, 1u);
  }
}

// A suspended file removed before the recording resumes: resume records
// into a new file of the same name, and stop names the removed one.
TEST_F(TraceRemovedTest, RemovedWhileSuspended) {
  auto w = make_writer(false);
  ASSERT_TRUE(w->start(out_ + "/s").ok());
  const std::string name = w->filename();
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_TRUE(w->resume().ok());
  push_buffer();
  Status s = w->stop();
  EXPECT_EQ(s.code(), error::FAILURE) << s;
  EXPECT_NE(s.message().find(removed_text(name) + "; its 1 buckets are lost"), std::string::npos)
      << s;
  EXPECT_EQ(w->removed_files(), 1u);
  TraceFileContents tf;
  ASSERT_TRUE(read_trace_file(name, &tf).ok());
  EXPECT_EQ(tf.header()->num_buckets, 1u);

  // Removed while suspended and then stopped: the stop's resume finds it gone.
  ASSERT_TRUE(w->start(out_ + "/s2").ok());
  const std::string second = w->filename();
  push_buffer();
  ASSERT_TRUE(all_written());
  ASSERT_TRUE(w->suspend().ok());
  remove_dir(out_);
  s = w->stop();
  EXPECT_NE(s.code(), error::OK);
  EXPECT_NE(s.message().find(removed_text(second)), std::string::npos) << s;
  EXPECT_FALSE(w->recording());
}

// The profiler's stop returns the writer's failure and ends the recording,
// with and without the hosted service's temporary names.
TEST_F(TraceRemovedTest, ProfilerStopFails) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "plain");
    TempDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0775), 0);
    EXPECT_TRUE(RunInChild([&] {
      if (hosted) {
        setenv("QV_CURRENT_HOST", "node", 1);
        setenv("QVP_OUTPUT_FILE_NAME", (out + "/trace_%p").c_str(), 1);
      }
      QVProf& p = QVProf::instance();
      ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(out + "/trace_%p", 2)).ok());
      ASSERT_TRUE(p.start_profiling().ok());
      const std::string name = p.trace_filename();
      qvprof_test::AnnotatePair("before");
      remove_dir(out);
      qvprof_test::AnnotatePair("after");
      Status s = p.stop_profiling();
      EXPECT_EQ(s.code(), error::FAILURE) << s;
      EXPECT_NE(s.message().find(removed_text(hosted ? name + ".tmp" : name)), std::string::npos)
          << s;
      EXPECT_FALSE(p.is_active());
      // The next recording starts afresh once the directory is back.
      ASSERT_EQ(mkdir(out.c_str(), 0775), 0);
      ASSERT_TRUE(p.start_profiling().ok());
      qvprof_test::AnnotatePair("again");
      EXPECT_TRUE(p.stop_profiling().ok());
    }));
  }
}

// The file removed, then native threads fork with children that follow the
// fork: forks do not interrupt the parent's trace, whose stop names the
// removed file once; each child records into a file of its own with nothing
// noted as removed.
TEST_F(TraceRemovedTest, RemovedBeforeConcurrentForks) {
  constexpr int kForkers = 3;
  constexpr int kForksEach = 2;
  TempDir dir;
  ASSERT_TRUE(RunInChild(
      [&] {
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(qvprof_test::SmallConfig(dir.file("trace_%p"), 4,
                                                         {{"EnableForkFollow", "1"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());
        const std::string name = p.trace_filename();
        // More than one record buffer: at least one bucket reaches the file.
        const std::string big(60000, 'b');
        for (int i = 0; i < 30; ++i) p.annotate_begin(big);
        struct stat st;
        ASSERT_TRUE(wait_for([&] { return stat(name.c_str(), &st) == 0 && st.st_size > 4096; }));
        ASSERT_EQ(unlink(name.c_str()), 0);

        std::atomic<int> started{0};
        std::atomic<int> done{0};
        std::atomic<int> failures{0};
        auto wait_all = [](const std::atomic<int>& n) {
          while (n.load() < kForkers) std::this_thread::yield();
        };
        std::vector<std::thread> forkers;
        for (int t = 0; t < kForkers; ++t) {
          forkers.emplace_back([&] {
            started.fetch_add(1);
            wait_all(started);
            for (int i = 0; i < kForksEach; ++i) {
              const pid_t pid = fork();
              if (pid == 0) {
                // The child follows: it records into a file of its own, in
                // which nothing was removed.
                QVProf& c = QVProf::instance();
                const bool ok = c.is_active() && c.writer()->recording() &&
                                c.trace_filename() != name && c.writer()->removed_files() == 0;
                _exit(ok ? 0 : 1);
              }
              if (pid < 0 || !qvprof_test::WaitForChild(pid, 60)) failures.fetch_add(1);
            }
            done.fetch_add(1);
            wait_all(done);
          });
        }
        for (auto& t : forkers) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_TRUE(p.is_active());
        EXPECT_EQ(p.trace_filename(), name);
        qvprof_test::AnnotatePair("after");
        Status s = p.stop_profiling();
        EXPECT_EQ(s.code(), error::FAILURE) << s;
        EXPECT_EQ(qvprof_test::CountOccurrences(s.message(), removed_text(name)), 1u) << s;
        EXPECT_EQ(s.message().find("more trace files"), std::string::npos) << s;
        struct stat gone;
        EXPECT_NE(stat(name.c_str(), &gone), 0) << "nothing made the removed file anew";
      },
      120));
}

}  // namespace
}  // namespace qvprofiler
