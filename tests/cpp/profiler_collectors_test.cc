// The collector plug-in point, driven with fake collectors that record their
// calls: creation through the factory, configuration and its roll-back, the
// call orders a collector must accept, its record helpers under the fork
// locks, the quiet switch and the drop count, the fork notice, and stopping
// and freeing at process exit. Each scenario runs in its own child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcallguard.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/loglines.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::CountOccurrences;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;

// Calls of every fake collector of the process, in order. Static: the
// profiler stops and deletes its collectors at process exit.
std::mutex g_calls_mutex;
std::vector<std::string> g_calls;
// When set, the fakes append their calls to this file as well (for checks
// of what happens at exit, made after the process has gone).
std::string g_calls_file;

void note(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.push_back(call);
  if (!g_calls_file.empty()) {
    FILE* f = fopen(g_calls_file.c_str(), "a");
    if (f != nullptr) {
      fprintf(f, "%d %s\n", static_cast<int>(getpid()), call.c_str());
      fclose(f);
    }
  }
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  return g_calls;
}

void clear_calls() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.clear();
}

// A collector that records its calls, fails the operation named in `fail`,
// and, built on the queues, makes `own_helpers` record helpers of its own at
// start and lets go of them at stop.
class FakeCollector : public QVPDataCollectorBase {
 public:
  FakeCollector(const std::string& name, const CollectorPlacement& where)
      : QVPDataCollectorBase(name, where.to_fill, where.to_write) {
    if (where.helper) m_helper = where.helper;
    note(m_name + ".create" + (where.helper ? "(shared)" : "(queues)"));
  }
  ~FakeCollector() override { note(m_name + ".delete"); }

  Status start_profiling() override {
    Status s = op("start");
    if (s.ok() && m_fill != nullptr) {
      std::lock_guard<std::mutex> lock(helpers_mutex_);
      for (uint32_t i = 0; i < own_helpers; ++i) {
        own_.push_back(std::make_shared<QVPBufferRecordHelper>(m_fill, m_write));
      }
    }
    return s;
  }
  Status stop_profiling() override {
    Status s = op("stop");
    std::lock_guard<std::mutex> lock(helpers_mutex_);
    own_.clear();
    return s;
  }
  Status suspend_profiling() override { return op("suspend"); }
  Status resume_profiling() override { return op("resume"); }
  Status configure(const ConfigMap& configuration) override {
    std::string args;
    for (const auto& kv : configuration) args += (args.empty() ? "" : ",") + kv.first + "=" + kv.second;
    return op("configure(" + args + ")", "configure");
  }
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> record_helpers() const override {
    std::lock_guard<std::mutex> lock(helpers_mutex_);
    auto out = QVPDataCollectorBase::record_helpers();
    out.insert(out.end(), own_.begin(), own_.end());
    return out;
  }
  uint32_t own_helper_count() const override { return own_helpers; }
  void after_fork_in_child() override { note(m_name + ".after_fork_in_child"); }

  // The first helper of its own (null when it has none now).
  std::shared_ptr<QVPBufferRecordHelper> own_helper() const {
    std::lock_guard<std::mutex> lock(helpers_mutex_);
    return own_.empty() ? nullptr : own_[0];
  }

  std::string fail;
  uint32_t own_helpers = 0;
  std::atomic<uint64_t> callbacks{0};

 private:
  Status op(const std::string& what, const std::string& kind = "") {
    note(m_name + "." + what);
    if ((kind.empty() ? what : kind) == fail) {
      return Status(error::FAILURE, m_name + " " + (kind.empty() ? what : kind) + " failed");
    }
    return Status::OK();
  }

  mutable std::mutex helpers_mutex_;
  std::vector<std::shared_ptr<QVPBufferRecordHelper>> own_;
};

// The fakes made by the factory, by kind (they are owned by the profiler).
FakeCollector* g_perf = nullptr;
FakeCollector* g_cuda = nullptr;

// Installs a factory that makes fakes, applying `setup` to each.
void UseFakes(void (*setup)(FakeCollector*, CollectorKind) = nullptr) {
  set_collector_factory_for_testing(
      [setup](CollectorKind kind, const std::string& name, const CollectorPlacement& where) {
        auto* c = new FakeCollector(name, where);
        (kind == CollectorKind::PERF ? g_perf : g_cuda) = c;
        if (setup != nullptr) setup(c, kind);
        return c;
      });
}

SectionedConfig BothCollectors(const std::string& pattern, int buckets = 4,
                               ConfigMap extra = {}) {
  extra["EnablePerf"] = "1";
  extra["EnableCuda"] = "1";
  return SmallConfig(pattern, buckets, extra);
}

// A CPU-type record through a helper; false when it was refused.
bool CollectorRecord(QVPBufferRecordHelper* h, uint16_t payload = 8) {
  auto w = h->new_record(1, QVPRecordEventType::pack(CPU, 0, 7), getpid(), 1, 0, payload);
  if (!w) return false;
  memset(w.get_payload_store(), 0x5a, payload);
  return true;
}

uint64_t CountCpuRecords(const std::string& path) {
  TraceFileContents contents;
  if (!read_trace_file(path, &contents).ok()) return ~0ull;
  uint64_t n = 0;
  for (const auto& r : contents.records) n += r.hw_type == CPU ? 1 : 0;
  return n;
}

// Both collectors are made through the factory, PERF first, on the shared
// helper or on the queues, each logged at INFO; their sections are handed
// over GPU first, an absent section as an empty map.
TEST(ProfilerCollectorsTest, CreationAndConfiguration) {
  struct Case {
    bool shared;
    const char* placement;
  } cases[] = {{true, "(shared)"}, {false, "(queues)"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [&] {
          UseFakes();
          ConfigMap extra;
          if (!c.shared) extra = {{"SharedAnnotations", "0"}, {"SharedBuffers", "0"}};
          SectionedConfig config = BothCollectors(dir.file("t_%p"), 4, extra);
          config["CUDA"] = {{"a", "1"}, {"b", ""}};
          QVProf& p = QVProf::instance();
          Status s = p.configure(config);
          ASSERT_TRUE(s.ok()) << s.message();
          EXPECT_EQ(calls(), (std::vector<std::string>{
                                 std::string("PERFCollector.create") + c.placement,
                                 std::string("CUDACollector.create") + c.placement,
                                 "CUDACollector.configure(a=1,b=)", "PERFCollector.configure()"}));
          EXPECT_EQ(p.perf_collector(), g_perf);
          EXPECT_EQ(p.cuda_collector(), g_cuda);
          EXPECT_EQ(g_cuda->helper() == p.annotator()->helper(), c.shared);
          EXPECT_EQ(g_cuda->fill_queue() == p.fill_queue(), !c.shared);
        },
        &err))
        << c.placement;
    EXPECT_EQ(CountOccurrences(err, "| CPU capture enabled \n"), 1u) << err;
    EXPECT_EQ(CountOccurrences(err, "| CUDA capture enabled \n"), 1u) << err;
    EXPECT_EQ(CountOccurrences(err, "LOG(WARNING)"), 0u) << err;
  }
}

// A refused section, a pool too small for every record helper, or a
// collector that cannot be made fails the whole configure: nothing is kept
// (the collectors made are deleted), and a later configure succeeds.
TEST(ProfilerCollectorsTest, FailedConfigureRollsBack) {
  struct Case {
    const char* name;
    void (*setup)(FakeCollector*, CollectorKind);
    error::Code code;
    std::vector<std::string> in_message;
    std::vector<std::string> calls;
  } cases[] = {
      {"CUDA refuses",
       [](FakeCollector* c, CollectorKind k) {
         if (k == CollectorKind::CUDA) c->fail = "configure";
       },
       error::FAILURE,
       {"CUDACollector configure failed"},
       {"PERFCollector.create(shared)", "CUDACollector.create(shared)",
        "CUDACollector.configure()", "CUDACollector.delete", "PERFCollector.delete"}},
      {"PERF refuses",
       [](FakeCollector* c, CollectorKind k) {
         if (k == CollectorKind::PERF) c->fail = "configure";
       },
       error::FAILURE,
       {"PERFCollector configure failed"},
       {"PERFCollector.create(shared)", "CUDACollector.create(shared)",
        "CUDACollector.configure()", "PERFCollector.configure()", "CUDACollector.delete",
        "PERFCollector.delete"}},
      {"pool too small",
       [](FakeCollector* c, CollectorKind k) { c->own_helpers = k == CollectorKind::PERF ? 2 : 1; },
       error::INVALID_ARGUMENT,
       {"BucketCount 4", "4 record helpers", "at least 5 record buffers"},
       {"PERFCollector.create(shared)", "CUDACollector.create(shared)",
        "CUDACollector.configure()", "PERFCollector.configure()", "CUDACollector.delete",
        "PERFCollector.delete"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      UseFakes(c.setup);
      QVProf& p = QVProf::instance();
      Status s = p.configure(BothCollectors(dir.file("t_%p"), 4));
      EXPECT_EQ(s.code(), c.code) << s.message();
      for (const std::string& part : c.in_message) {
        EXPECT_NE(s.message().find(part), std::string::npos) << s.message();
      }
      EXPECT_EQ(calls(), c.calls);
      EXPECT_FALSE(p.is_configured());
      EXPECT_EQ(p.annotator(), nullptr);
      EXPECT_EQ(p.fill_queue(), nullptr);
      EXPECT_EQ(p.perf_collector(), nullptr);
      EXPECT_EQ(p.bucket_count(), 32u);
      EXPECT_EQ(p.start_profiling().code(), error::FAILURE);

      // Collectors not built in: the configuration goes on without them.
      set_collector_factory_for_testing(
          [](CollectorKind, const std::string&, const CollectorPlacement&) {
            return static_cast<QVPDataCollectorBase*>(nullptr);
          });
      Status again = p.configure(BothCollectors(dir.file("t_%p"), 3));
      ASSERT_TRUE(again.ok()) << again.message();
      EXPECT_EQ(p.bucket_count(), 3u);
      EXPECT_EQ(p.perf_collector(), nullptr);
      ASSERT_TRUE(p.start_profiling().ok());
      ASSERT_TRUE(p.stop_profiling().ok());
    })) << c.name;
  }
}

// The orders a collector must accept: stop while suspended, the undo of a
// failed transition, a stop after the collector's own limit ended it; the
// core returns each collector failure as it is.
TEST(ProfilerCollectorsTest, CallOrders) {
  struct Case {
    const char* name;
    void (*body)(QVProf& p);
    std::vector<std::string> calls;  // after start
  } cases[] = {
      {"stop while suspended",
       [](QVProf& p) {
         ASSERT_TRUE(p.suspend_profiling().ok());
         ASSERT_TRUE(p.stop_profiling().ok());
       },
       {"CUDACollector.suspend", "PERFCollector.suspend", "CUDACollector.stop",
        "PERFCollector.stop"}},
      {"failed suspend is undone",
       [](QVProf& p) {
         g_perf->fail = "suspend";
         EXPECT_EQ(p.suspend_profiling().message(), "PERFCollector suspend failed");
         EXPECT_TRUE(p.is_active());
         EXPECT_TRUE(p.writer()->recording());
         g_perf->fail = "";
         ASSERT_TRUE(p.stop_profiling().ok());
       },
       {"CUDACollector.suspend", "PERFCollector.suspend", "CUDACollector.resume",
        "CUDACollector.stop", "PERFCollector.stop"}},
      {"failed GPU suspend touches nothing else",
       [](QVProf& p) {
         g_cuda->fail = "suspend";
         EXPECT_EQ(p.suspend_profiling().message(), "CUDACollector suspend failed");
         EXPECT_TRUE(p.is_active());
         g_cuda->fail = "";
         ASSERT_TRUE(p.stop_profiling().ok());
       },
       {"CUDACollector.suspend", "CUDACollector.stop", "PERFCollector.stop"}},
      {"failed resume is undone",
       [](QVProf& p) {
         ASSERT_TRUE(p.suspend_profiling().ok());
         g_perf->fail = "resume";
         EXPECT_EQ(p.resume_profiling().message(), "PERFCollector resume failed");
         EXPECT_TRUE(p.is_suspended());
         EXPECT_FALSE(p.writer()->recording());
         g_perf->fail = "";
         ASSERT_TRUE(p.stop_profiling().ok());
       },
       {"CUDACollector.suspend", "PERFCollector.suspend", "CUDACollector.resume",
        "PERFCollector.resume", "CUDACollector.suspend", "CUDACollector.stop",
        "PERFCollector.stop"}},
      {"stop after the collector's own limit ended it",
       [](QVProf& p) {
         ASSERT_TRUE(g_cuda->stop_profiling().ok());  // its time limiter
         ASSERT_TRUE(p.stop_profiling().ok());
       },
       {"CUDACollector.stop", "CUDACollector.stop", "PERFCollector.stop"}},
      {"failed stop is only logged",
       [](QVProf& p) {
         g_cuda->fail = "stop";
         ASSERT_TRUE(p.stop_profiling().ok());
         EXPECT_FALSE(p.is_active());
       },
       {"CUDACollector.stop", "PERFCollector.stop"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      UseFakes();
      QVProf& p = QVProf::instance();
      ASSERT_TRUE(p.configure(BothCollectors(dir.file("t_%p"))).ok());
      ASSERT_TRUE(p.start_profiling().ok());
      clear_calls();
      c.body(p);
      EXPECT_EQ(calls(), c.calls);
    })) << c.name;
  }
}

// A collector's own helpers, with a thread appending through one of them,
// are under the fork locks (the forked children never hang on them), are
// switched off in an idle child (its drops counted there), and count in the
// drops reported at stop.
TEST(ProfilerCollectorsTest, OwnHelpersAreCoveredAcrossForks) {
  TempDir dir;
  std::string err;
  ASSERT_TRUE(RunInChildCapturingStderr(
      [&] {
        UseFakes([](FakeCollector* c, CollectorKind k) {
          if (k == CollectorKind::PERF) c->own_helpers = 2;
        });
        QVProf& p = QVProf::instance();
        ASSERT_TRUE(p.configure(BothCollectors(dir.file("t_%p"), 5,
                                               {{"SharedAnnotations", "0"}}))
                        .ok());
        ASSERT_TRUE(p.start_profiling().ok());
        std::shared_ptr<QVPBufferRecordHelper> own = g_perf->own_helper();
        ASSERT_NE(own, nullptr);
        std::atomic<bool> done{false};
        std::atomic<bool> started{false};
        std::atomic<uint64_t> written{0};
        std::thread worker([&] {
          started.store(true);
          for (uint64_t n = 1; !done.load(); ++n) {
            if (CollectorRecord(own.get())) written.fetch_add(1);
            if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        });
        // The worker is past its start-up before the first fork: a thread
        // still starting up (allocating under a sanitizer allocator's locks)
        // at a fork leaves those locks taken in the child.
        while (!started.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          const pid_t pid = fork();
          if (pid == 0) {
            // Idle child: every helper refuses, and counts what it refuses.
            const bool quiet = !p.is_active() && !CollectorRecord(own.get()) &&
                               p.dropped_records() == 1;
            _exit(quiet ? 0 : 3);
          }
          ASSERT_GT(pid, 0);
          EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30)) << "fork " << i;
        }
        done = true;
        worker.join();
        ASSERT_TRUE(p.is_active());
        // Two records refused by the collector's own helper count at stop.
        own->set_accepting(false);
        EXPECT_FALSE(CollectorRecord(own.get()));
        EXPECT_FALSE(CollectorRecord(own.get()));
        own->set_accepting(true);
        own.reset();  // the collector lets go of its helpers at stop
        Status s = p.stop_profiling();
        EXPECT_EQ(s.code(), error::FAILURE);
        EXPECT_EQ(s.message().find("2 records were dropped"), 0u) << s.message();
        qvprof_test::WriteFile(dir.file("written"), std::to_string(written.load()));
      },
      &err, 120));
  EXPECT_EQ(CountOccurrences(err, "| 2 records were dropped since profiling started"), 1u) << err;
  const std::vector<std::string> files = qvprof_test::TraceFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(CountCpuRecords(files[0]), std::stoull(qvprof_test::ReadFile(dir.file("written"))));
}

// In a forked child the collectors hear of the fork before the core decides:
// with fork-follow the child then resumes them; without it they are left
// alone. At the child's exit they are stopped (forgetting) and deleted.
TEST(ProfilerCollectorsTest, ForkNoticeComesFirst) {
  struct Case {
    bool follow;
    std::vector<std::string> child_calls;
  } cases[] = {
      {true,
       {"CUDACollector.after_fork_in_child", "PERFCollector.after_fork_in_child",
        "CUDACollector.resume", "PERFCollector.resume", "CUDACollector.stop", "PERFCollector.stop",
        "CUDACollector.stop", "PERFCollector.stop", "CUDACollector.delete",
        "PERFCollector.delete"}},
      {false,
       {"CUDACollector.after_fork_in_child", "PERFCollector.after_fork_in_child",
        "CUDACollector.stop", "PERFCollector.stop", "CUDACollector.delete",
        "PERFCollector.delete"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_TRUE(RunInChild([&] {
      UseFakes();
      QVProf& p = QVProf::instance();
      ASSERT_TRUE(p.configure(BothCollectors(dir.file("t_%p"), 4,
                                             {{"EnableForkFollow", c.follow ? "1" : "0"}}))
                      .ok());
      ASSERT_TRUE(p.start_profiling().ok());
      g_calls_file = dir.file("calls");
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) exit(p.is_active() == c.follow ? 0 : 3);  // exit-time destruction
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(qvprof_test::WaitForChild(pid, 30));
      g_calls_file.clear();
      std::vector<std::string> child;
      const std::string text = qvprof_test::ReadFile(dir.file("calls"));
      const std::string prefix = std::to_string(pid) + " ";
      for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        if (line.compare(0, prefix.size(), prefix) == 0) child.push_back(line.substr(prefix.size()));
        at = nl == std::string::npos ? text.size() : nl + 1;
      }
      EXPECT_EQ(child, c.child_calls);
      ASSERT_TRUE(p.stop_profiling().ok());
    })) << (c.follow ? "follow" : "no follow");
  }
}

// At exit the collectors are stopped also when profiling is not active, and
// deleted only after a callback running on a thread of its own (as a driver
// calls back) has left its producer scope; later callbacks find the
// profiler gone and touch nothing.
TEST(ProfilerCollectorsTest, ExitWaitsForCallbacksAndStopsEveryCollector) {
  TempDir dir;
  const std::string calls_file = dir.file("calls");
  EXPECT_TRUE(RunInChild([&] {
    UseFakes();
    g_calls_file = calls_file;
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(BothCollectors(dir.file("t_%p"))).ok());
    static std::atomic<bool> inside{false};
    std::thread([] {
      for (;;) {
        bool gone = false;
        {
          QVPProducerScope scope;
          if (scope.alive()) {
            FakeCollector* c = g_cuda;  // what the callback reaches
            inside.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            c->callbacks.fetch_add(1);
            CollectorRecord(c->helper().get());
          } else {
            gone = true;  // returns at once
          }
        }
        if (gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
    while (!inside.load()) std::this_thread::yield();
  }));
  const std::string text = qvprof_test::ReadFile(calls_file);
  const size_t stop = text.find("CUDACollector.stop");
  const size_t del = text.find("CUDACollector.delete");
  EXPECT_NE(stop, std::string::npos) << text;
  EXPECT_NE(del, std::string::npos) << text;
  EXPECT_LT(stop, del) << text;
  EXPECT_NE(text.find("PERFCollector.stop"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvprofiler
