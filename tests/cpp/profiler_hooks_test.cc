// The instrumentation table and the libraries that take it: the table's
// layout, which libraries are offered it and given their default back, the
// shared correlation ids of their annotations, and the entry points after
// the profiler is gone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "qvprof/annotationstypes.h"
#include "qvprof/qvpinstrumentation.h"
#include "qvprof/qvprof.h"
#include "tests/support/child.h"
#include "tests/support/trace_check.h"

namespace qvprofiler {
namespace {

using qvprof_test::Annotation;
using qvprof_test::ReadAnnotations;
using qvprof_test::RunInChild;
using qvprof_test::SmallConfig;
using qvprof_test::TempDir;
using qvprof_test::TraceFiles;

// One loaded fixture library and its test functions.
struct Lib {
  explicit Lib(const char* name) {
    const std::string path = std::string(QVP_FIXTURE_LIB_DIR) + "/lib" + name + ".so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
  }
  template <typename F>
  F fn(const char* symbol) const {
    return reinterpret_cast<F>(dlsym(handle, symbol));
  }
  int update_calls() const { return fn<int (*)()>("qvpi_test_update_calls")(); }
  int default_calls() const { return fn<int (*)()>("qvpi_test_default_calls")(); }
  const QVPIFuncTable_t* table() const {
    return fn<const QVPIFuncTable_t* (*)()>("qvpi_test_current_table")();
  }
  const QVPIFuncTable_t* default_table() const {
    return fn<const QVPIFuncTable_t* (*)()>("qvpi_test_default_table")();
  }
  uint64_t begin(const char* text) const {
    return fn<uint64_t (*)(const char*)>("qvpi_test_begin")(text);
  }
  void end(uint64_t id) const { fn<void (*)(uint64_t)>("qvpi_test_end")(id); }
  void run_threads(int threads, int pairs, const char* text, uint64_t* ids) const {
    fn<void (*)(int, int, const char*, uint64_t*)>("qvpi_test_run_threads")(threads, pairs, text,
                                                                            ids);
  }
  void* handle;
};

TEST(ProfilerHooksTest, TableLayout) {
  const QVPIFuncTable_t& t = instrumentation_funcs;
  EXPECT_EQ(t.tableVersion, 0u);
  // The entry points are file-local functions, reachable only through the
  // table.
  EXPECT_NE(t.annotation_start_fptr, nullptr);
  EXPECT_NE(t.annotation_end_fptr, nullptr);
  EXPECT_NE(t.annotation_marker_fptr, nullptr);
  EXPECT_EQ(t.ann_table[0], nullptr);
  EXPECT_EQ(t.ann_table[1],
            reinterpret_cast<QVPINonCallable_fptr*>(
                const_cast<qvpi_annotation_start_fptr_t*>(&t.annotation_start_fptr)));
  EXPECT_EQ(t.ann_table[2], reinterpret_cast<QVPINonCallable_fptr*>(
                                const_cast<qvpi_annotation_end_fptr_t*>(&t.annotation_end_fptr)));
  EXPECT_EQ(t.ann_table[3], reinterpret_cast<QVPINonCallable_fptr*>(
                                const_cast<qvpi_marker_fptr_t*>(&t.annotation_marker_fptr)));
  EXPECT_EQ(t.ann_table[4], nullptr);
}

// Each library is offered the table once per start through its own entry
// point (not one it inherits from a dependency), and given its own default
// back at stop when it exports both; annotations from its threads share the
// correlation counter with direct ones.
TEST(ProfilerHooksTest, LibrariesTakeTheTableAndGiveItBack) {
  TempDir dir;
  ASSERT_TRUE(RunInChild([&dir] {
    Lib full("qvp_instrumented");
    Lib update_only("qvp_instrumented_update_only");
    Lib default_only("qvp_instrumented_default_only");
    Lib dep("qvp_instrumented_dep");  // depends on qvp_instrumented, exports neither entry point
    ASSERT_TRUE(full.handle && update_only.handle && default_only.handle && dep.handle);

    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
    EXPECT_EQ(p.annotate_begin("direct0"), 0u);
    EXPECT_EQ(full.table(), full.default_table());

    ASSERT_TRUE(p.start_profiling().ok());
    EXPECT_EQ(full.update_calls(), 1);
    EXPECT_EQ(full.table(), &instrumentation_funcs);
    EXPECT_EQ(update_only.update_calls(), 1);
    EXPECT_EQ(update_only.table(), &instrumentation_funcs);
    EXPECT_EQ(default_only.table(), default_only.default_table());

    const uint64_t lib_id = full.begin("lib");
    EXPECT_EQ(lib_id, 1u);
    full.end(lib_id);
    EXPECT_EQ(p.annotate_begin("direct2"), 2u);
    std::vector<uint64_t> ids(4 * 200);
    update_only.run_threads(4, 200, "thr", ids.data());
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
    for (uint64_t id : ids) EXPECT_GT(id, 2u);

    ASSERT_TRUE(p.stop_profiling().ok());
    EXPECT_EQ(full.default_calls(), 1);
    EXPECT_EQ(full.update_calls(), 2);
    EXPECT_EQ(full.table(), full.default_table());
    EXPECT_EQ(update_only.update_calls(), 1);
    EXPECT_EQ(update_only.table(), &instrumentation_funcs);  // keeps the profiler's table
    EXPECT_EQ(default_only.default_calls(), 0);
    EXPECT_EQ(default_only.update_calls(), 0);

    ASSERT_TRUE(p.start_profiling().ok());
    EXPECT_EQ(full.update_calls(), 3);
    EXPECT_EQ(update_only.update_calls(), 2);
    ASSERT_TRUE(p.stop_profiling().ok());
    qvprof_test::WriteFile(dir.file("tid"), std::to_string(syscall(SYS_gettid)));
  }));
  const uint32_t main_tid =
      static_cast<uint32_t>(std::stoul(qvprof_test::ReadFile(dir.file("tid"))));
  std::vector<std::string> files = TraceFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);  // the second start wrote nothing, its empty file was removed
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(files[0], &anns));
  EXPECT_TRUE(qvprof_test::BeginsMatchEnds(anns, 2));  // direct0 and direct2 have no end
  std::vector<Annotation> begins = qvprof_test::OfType(anns, annotations::BEGIN);
  ASSERT_EQ(begins.size(), 3u + 800u);
  EXPECT_EQ(begins[0].text, "direct0");
  EXPECT_EQ(begins[0].correlation, 0u);
  EXPECT_EQ(begins[1].text, "lib");
  EXPECT_EQ(begins[1].correlation, 1u);
  EXPECT_EQ(begins[2].text, "direct2");
  EXPECT_EQ(begins[2].correlation, 2u);
  std::set<uint32_t> tids;
  for (size_t i = 3; i < begins.size(); ++i) {
    EXPECT_EQ(begins[i].text, "thr");
    tids.insert(begins[i].tid);
  }
  EXPECT_EQ(tids.count(main_tid), 0u);
  EXPECT_EQ(tids.size(), 4u);
}

// A library that kept the profiler's table may call it after the profiler
// was destroyed at exit, and a process may fork then: both do nothing.
Lib* g_late_lib = nullptr;

void AfterProfilerDestroyed() {
  EXPECT_EQ(g_late_lib->begin("late"), 0u);
  instrumentation_funcs.annotation_marker_fptr("late marker", 11);
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (!qvprof_test::WaitForChild(pid, 30)) _exit(5);
  if (::testing::Test::HasFailure()) _exit(6);
}

TEST(ProfilerHooksTest, EntryPointsAndForkAfterDestruction) {
  TempDir dir;
  ASSERT_TRUE(RunInChild([&dir] {
    g_late_lib = new Lib("qvp_instrumented_update_only");
    // Registered before the profiler exists, so it runs after its destruction.
    atexit(AfterProfilerDestroyed);
    QVProf& p = QVProf::instance();
    ASSERT_TRUE(p.configure(SmallConfig(dir.file("trace_%p"))).ok());
    ASSERT_TRUE(p.start_profiling().ok());
    g_late_lib->end(g_late_lib->begin("live"));
  }));
  std::vector<std::string> files = TraceFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<Annotation> anns;
  ASSERT_TRUE(ReadAnnotations(files[0], &anns));
  std::vector<std::string> texts;
  for (const auto& a : anns) {
    if (!a.text.empty()) texts.push_back(a.text);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"live"});
}

}  // namespace
}  // namespace qvprofiler
