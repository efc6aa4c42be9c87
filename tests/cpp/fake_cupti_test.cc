// Self-test of the fake CUPTI (tests/fake_cupti): its CUPTI entry points
// and control functions behave as the GPU tests rely on.
#include <gtest/gtest.h>

#if QVP_HAVE_FAKE_CUPTI

#include <cupti.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"

namespace {

// Returns the kernel thread id from the raw gettid syscall; tests compare it with the tids the
// fake logs and with fake_cupti_own_thread_tid.
int32_t Tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// A client of the fake: three 4 KiB buffers handed out in order, and what
// the callbacks saw.
struct Client {
  // Three 4096-byte buffers aligned to 16; BufferRequested gives them out in index order
  // storage[0], [1], [2] and then declines.
  alignas(16) uint8_t storage[3][4096];
  // Index of the next buffer to give out; it stops at 3, so every later request is declined.
  int next = 0;
  // One buffer-completed callback as the client saw it: which buffer, the size and valid byte
  // count the fake passed, and the thread it ran on.
  struct Completion {
    uint8_t* buffer;
    size_t size;
    size_t valid;
    int32_t tid;
  };
  // Kept in arrival order; tests index it to check the order in which flushes complete buffers.
  std::vector<Completion> completions;
  // Thread of every request, declined ones included, because it is pushed before the count check.
  std::vector<int32_t> request_tids;
};
// The C callbacks take no user data, so they reach the fixture's client through this global, set
// only while a test runs.
Client* g_client = nullptr;

// Records the calling thread, asks for no record limit, and gives the next unused storage buffer
// with its full 4096-byte size.
void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_records) {
  g_client->request_tids.push_back(Tid());
  *max_records = 0;
  // After three buffers it answers with a null buffer and zero size, which the fake counts as a
  // declined request (see requests_declined below).
  if (g_client->next >= 3) {
    *buffer = nullptr;
    *size = 0;
    return;
  }
  *buffer = g_client->storage[g_client->next++];
  *size = sizeof(g_client->storage[0]);
}

// Stores the buffer, the size and valid bytes the fake passed, and the calling thread; the context
// and stream id are ignored.
void CUPTIAPI BufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t size, size_t valid) {
  g_client->completions.push_back({buffer, size, valid, Tid()});
}

// Each test gets a reset fake and a fresh Client; g_client points at that client only between
// SetUp and TearDown.
class FakeCuptiTest : public ::testing::Test {
 protected:
  // Installed before the test body so callbacks fired during it land in client_.
  void SetUp() override { g_client = &client_; }
  // Cleared so no later callback reaches the client of a fixture that is being destroyed.
  void TearDown() override { g_client = nullptr; }
  // Registers both buffer callbacks and enables the kernel kind; the fake gives out buffers only
  // while some kind is enabled, as the flush test shows. A failed ASSERT here returns only from
  // this helper.
  void RegisterAndEnable() {
    ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityRegisterCallbacks(BufferRequested, BufferCompleted));
    ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL));
  }
  fake_cupti::ScopedReset reset_;
  Client client_;
};

// The loaded library reports itself as the fake, the files in the missing directory fail to load,
// and the no-symbol variant lacks cuptiActivityGetNextRecord but has every other entry point
// listed.
TEST_F(FakeCuptiTest, LoadedUnderItsSonameAndVariantsAreBroken) {
  ASSERT_TRUE(fake_cupti::Loaded());
  EXPECT_EQ(1, FAKE_CUPTI(fake_cupti_is_fake)());
  // The variant without a symbol and the unloadable files, as the product's
  // loader sees them in a fresh process.
  for (const char* file : {QVP_FAKE_CUPTI_MISSING_DIR "/libcupti.so.13",
                           QVP_FAKE_CUPTI_MISSING_DIR "/libcupti.so"}) {
    // RTLD_NOW resolves all symbols during dlopen, so a library that cannot be bound fails here
    // rather than at a later call.
    EXPECT_EQ(nullptr, dlopen(file, RTLD_NOW | RTLD_LOCAL)) << file;
  }
  // A path load gives a second, separate copy, so do it in a child.
  EXPECT_TRUE(qvprof_test::RunInChild([] {
    // Loaded by path only in the child, so the parent keeps its single copy of the fake.
    void* h = dlopen(QVP_FAKE_CUPTI_NOSYM_DIR "/libcupti.so.13", RTLD_NOW | RTLD_LOCAL);
    // Distinct exit codes tell the failures apart: 2 the load failed, 3 a listed symbol is
    // missing, 4 the dropped symbol is present.
    if (h == nullptr) _exit(2);
    for (const char* name : {"cuptiActivityEnable", "cuptiActivityDisable", "cuptiSubscribe",
                             "cuptiEnableDomain", "cuptiUnsubscribe",
                             "cuptiActivityRegisterCallbacks", "cuptiActivityFlushAll",
                             "cuptiGetResultString", "cuptiGetTimestamp"}) {
      // Each entry point a client needs must still be exported by the variant.
      if (dlsym(h, name) == nullptr) _exit(3);
    }
    // The variant passes only when cuptiActivityGetNextRecord is absent.
    _exit(dlsym(h, "cuptiActivityGetNextRecord") == nullptr ? 0 : 4);
  }));
}

// Run only by the next test, in a program started with FAKE_CUPTI_LOG_FILE
// (no reset: the log must keep these calls).
TEST(FakeCuptiExecd, DISABLED_WritesTheLogFile) {
  // Exactly these two calls, enable then disable of MEMSET, are what the parent test expects to
  // read from the log file.
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMSET);
  cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMSET);
}

// Forks, sets FAKE_CUPTI_LOG_FILE in the child and re-executes this binary running only the
// disabled test above; the parent then reads that program's calls back from the file.
TEST_F(FakeCuptiTest, LogOfAnExecdProgramIsReadFromItsFile) {
  qvprof_test::TempDir dir;
  const std::string path = dir.file("fake_cupti.log");
  // The variable is set after the fork, so only the child's environment has it and the parent's
  // fake is unaffected.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("FAKE_CUPTI_LOG_FILE", path.c_str(), 1);
    // The child's gtest output is sent to /dev/null so it does not mix with the parent's; if
    // reopening fails it exits 126 before exec.
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    // /proc/self/exe re-runs this same test binary; --gtest_also_run_disabled_tests is needed
    // because the target's name starts with DISABLED_.
    execl("/proc/self/exe", "fake_cupti_test", "--gtest_also_run_disabled_tests",
          "--gtest_filter=FakeCuptiExecd.DISABLED_WritesTheLogFile",
          static_cast<char*>(nullptr));
    // Reached only if execl fails.
    _exit(127);
  }
  // Waits for the child with a limit of 120.
  ASSERT_TRUE(qvprof_test::WaitForChild(pid, 120));
  // exec keeps the process id, so the pid the fork returned is the pid logged by the exec'd
  // program.
  const std::vector<FakeCuptiCall> calls = fake_cupti::ReadLogFile(path.c_str());
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(FAKE_CUPTI_OP_ACTIVITY_ENABLE, calls[0].op);
  EXPECT_EQ(FAKE_CUPTI_OP_ACTIVITY_DISABLE, calls[1].op);
  EXPECT_EQ(pid, calls[1].pid);
  EXPECT_EQ(uint64_t{CUPTI_ACTIVITY_KIND_MEMSET}, calls[1].arg[0]);
  // The exec'd program has its own copy of the fake, so its calls appear only in the file, never
  // in this process's memory log.
  EXPECT_TRUE(fake_cupti::Log().empty());  // not in this process's log
}

// fake_cupti_set_result(op, code, count) forces op to return code for the next count calls; here
// count 1 fails one call, -1 fails until changed, and code 0 with count 0 restores normal results.
TEST_F(FakeCuptiTest, ForcedResultsCountDownAndLeaveOutputsAlone) {
  // A failed subscribe leaves the handle unchanged, for any code.
  for (uint32_t code : {999u, 39u, 12345u}) {
    // Count 1 each round: only the subscribe right after fails.
    FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, code, 1);
    // Sentinel handle value, checked after the failed call to show the output was not written.
    CUpti_SubscriberHandle handle = reinterpret_cast<CUpti_SubscriberHandle>(0x1234);
    // The forced code comes back unchanged, whatever its value.
    EXPECT_EQ(code, static_cast<uint32_t>(cuptiSubscribe(&handle, nullptr, nullptr)));
    EXPECT_EQ(reinterpret_cast<CUpti_SubscriberHandle>(0x1234), handle);
    // A failed subscribe leaves the fake without a subscriber.
    EXPECT_EQ(nullptr, FAKE_CUPTI(fake_cupti_subscriber)());
  }
  // The count ran out: the next subscribe works.
  CUpti_SubscriberHandle handle = nullptr;
  // Each round's count of 1 was used by its own call, so nothing is left forcing a failure.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiSubscribe(&handle, nullptr, nullptr));
  EXPECT_NE(nullptr, handle);
  // The fake keeps the handle it gave out as its current subscriber.
  EXPECT_EQ(static_cast<void*>(handle), FAKE_CUPTI(fake_cupti_subscriber)());

  // Persistent failure of one operation, then back to normal.
  FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_GET_TIMESTAMP, 999, -1);
  // Starts at 7 so an output left untouched can be seen.
  uint64_t ts = 7;
  // With count -1 the failure repeats on every call; the forced 999 reaches the caller as
  // CUPTI_ERROR_UNKNOWN.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CUPTI_ERROR_UNKNOWN, cuptiGetTimestamp(&ts));
  EXPECT_EQ(7u, ts);
  // Code 0 with count 0 ends the forced result for the timestamp operation.
  FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_GET_TIMESTAMP, 0, 0);
  EXPECT_EQ(CUPTI_SUCCESS, cuptiGetTimestamp(&ts));
  // A successful call writes ts, so it no longer holds 7.
  EXPECT_NE(7u, ts);

  const char* text = "unset";
  // The forced code 1 comes back as CUPTI_ERROR_INVALID_PARAMETER.
  FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_GET_RESULT_STRING, 1, 1);
  EXPECT_EQ(CUPTI_ERROR_INVALID_PARAMETER, cuptiGetResultString(CUPTI_ERROR_UNKNOWN, &text));
  // The string pointer is left as it was when the call fails.
  EXPECT_STREQ("unset", text);
}

// The CUPTI operations of one library.
struct CuptiOps {
  // Each pointer is typed with decltype of the CUPTI declaration, so calls through the fake and
  // the real library are checked against the same signatures.
  decltype(&cuptiGetVersion) get_version;
  decltype(&cuptiSubscribe) subscribe;
  decltype(&cuptiEnableDomain) enable_domain;
  decltype(&cuptiUnsubscribe) unsubscribe;
  decltype(&cuptiActivityEnable) activity_enable;
  decltype(&cuptiActivityDisable) activity_disable;
  decltype(&cuptiActivityRegisterCallbacks) register_callbacks;
  decltype(&cuptiActivityFlushAll) flush_all;
  decltype(&cuptiGetResultString) get_result_string;
  decltype(&cuptiGetTimestamp) get_timestamp;
  decltype(&cuptiActivityGetNextRecord) get_next_record;
};

// Looks up one symbol with dlsym and casts it to the pointer type of out; returns false when the
// symbol is not found.
template <typename F>
bool Resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// The && chain stops at the first missing symbol and leaves later fields unset, so a caller must
// check the result before using any pointer.
bool ResolveOps(void* lib, CuptiOps* o) {
  return Resolve(lib, "cuptiGetVersion", &o->get_version) &&
         Resolve(lib, "cuptiSubscribe", &o->subscribe) &&
         Resolve(lib, "cuptiEnableDomain", &o->enable_domain) &&
         Resolve(lib, "cuptiUnsubscribe", &o->unsubscribe) &&
         Resolve(lib, "cuptiActivityEnable", &o->activity_enable) &&
         Resolve(lib, "cuptiActivityDisable", &o->activity_disable) &&
         Resolve(lib, "cuptiActivityRegisterCallbacks", &o->register_callbacks) &&
         Resolve(lib, "cuptiActivityFlushAll", &o->flush_all) &&
         Resolve(lib, "cuptiGetResultString", &o->get_result_string) &&
         Resolve(lib, "cuptiGetTimestamp", &o->get_timestamp) &&
         Resolve(lib, "cuptiActivityGetNextRecord", &o->get_next_record);
}

// Request callback that always declines: null buffer, zero size, no record limit.
void CUPTIAPI NoBuffer(uint8_t** buffer, size_t* size, size_t* max_records) {
  *buffer = nullptr;
  *size = 0;
  *max_records = 0;
}
// Completion callback that ignores its arguments; it exists so registration can be made with
// non-null callbacks.
void CUPTIAPI IgnoreBuffer(CUcontext, uint32_t, uint8_t*, size_t, size_t) {}

// One call without a GPU: what it is and the result code (or value) it gave.
struct Outcome {
  // Label of the call, printed when the fake and the real library disagree on it.
  std::string call;
  // Return code or derived value widened to 64 bits, so codes, versions and booleans fit one
  // field.
  uint64_t result;
};

// The calls a client can make without a GPU, in this order, and what each
// library gives for them.
std::vector<Outcome> CallWithoutGpu(const CuptiOps& o) {
  // Both libraries run this same sequence, so entry i of each result describes the same call.
  std::vector<Outcome> out;
  auto add = [&out](const char* call, uint64_t result) { out.push_back({call, result}); };
  uint32_t version = 0;
  add("cuptiGetVersion", o.get_version(&version));
  // Only the major part is compared, e.g. 130002 / 10000 = 13, so a finer version difference does
  // not count as a mismatch.
  add("cuptiGetVersion's major version", version / 10000);
  CUpti_SubscriberHandle handle = nullptr;
  add("cuptiSubscribe", o.subscribe(&handle, nullptr, nullptr));
  // Only whether a handle was produced is compared, since its value differs between libraries.
  add("cuptiSubscribe's handle", handle != nullptr);
  // Calls with null or invalid arguments follow, each compared code for code.
  add("cuptiSubscribe(nullptr)", o.subscribe(nullptr, nullptr, nullptr));
  add("cuptiEnableDomain(1, nullptr)", o.enable_domain(1, nullptr, CUPTI_CB_DOMAIN_DRIVER_API));
  add("cuptiEnableDomain(0, nullptr)", o.enable_domain(0, nullptr, CUPTI_CB_DOMAIN_DRIVER_API));
  add("cuptiUnsubscribe(nullptr)", o.unsubscribe(nullptr));
  add("cuptiActivityEnable(KERNEL)", o.activity_enable(CUPTI_ACTIVITY_KIND_KERNEL));
  add("cuptiActivityEnable(INVALID)", o.activity_enable(CUPTI_ACTIVITY_KIND_INVALID));
  add("cuptiActivityDisable(KERNEL)", o.activity_disable(CUPTI_ACTIVITY_KIND_KERNEL));
  // Flush before any callbacks are registered.
  add("cuptiActivityFlushAll(1) unregistered", o.flush_all(1));
  add("cuptiActivityRegisterCallbacks(nullptr)", o.register_callbacks(nullptr, nullptr));
  // After the null registration, real do-nothing callbacks are registered so the two flushes below
  // run with callbacks present.
  add("cuptiActivityRegisterCallbacks", o.register_callbacks(NoBuffer, IgnoreBuffer));
  add("cuptiActivityFlushAll(1)", o.flush_all(1));
  add("cuptiActivityFlushAll(0)", o.flush_all(0));
  // text is reused by both result-string calls; only their return codes are compared.
  const char* text = nullptr;
  add("cuptiGetResultString(INVALID_KIND)",
      o.get_result_string(CUPTI_ERROR_INVALID_KIND, &text));
  add("cuptiGetResultString(12345)", o.get_result_string(static_cast<CUptiResult>(12345), &text));
  uint64_t ts = 0;
  add("cuptiGetTimestamp", o.get_timestamp(&ts));
  add("cuptiGetTimestamp(nullptr)", o.get_timestamp(nullptr));
  // 64 zero bytes, aligned to 8, used as a buffer whose first record has kind 0.
  alignas(8) uint8_t zeros[64] = {};
  CUpti_Activity* record = nullptr;
  // Three walks: a null buffer, zero valid bytes, and a full buffer of zeros.
  add("cuptiActivityGetNextRecord(nullptr)", o.get_next_record(nullptr, 0, &record));
  add("cuptiActivityGetNextRecord(empty)", o.get_next_record(zeros, 0, &record));
  add("cuptiActivityGetNextRecord(kind 0)", o.get_next_record(zeros, sizeof(zeros), &record));
  return out;
}

// In a child: the results of the fake and of the library at `real`, call by
// call. Leaves the process.
void CompareWithoutGpu(const char* real) {
  // RTLD_LOCAL keeps the real library's symbols out of global lookup, so the fake stays what
  // unqualified CUPTI names resolve to.
  void* lib = dlopen(real, RTLD_NOW | RTLD_LOCAL);
  // A path that loads nothing, or loads a library exporting fake_cupti_is_fake, is not the real
  // one: a marker is printed and the child exits 0 so the parent can skip instead of failing.
  if (lib == nullptr || dlsym(lib, "fake_cupti_is_fake") != nullptr) {
    fprintf(stderr, "real libcupti not loadable\n");
    fflush(stderr);
    _exit(0);
  }
  CuptiOps fake_ops, real_ops;
  // The fake's pointers come from the handle fake_cupti::Handle returns.
  EXPECT_TRUE(ResolveOps(fake_cupti::Handle(), &fake_ops));
  EXPECT_TRUE(ResolveOps(lib, &real_ops));
  // Compared only when both resolutions succeeded, since a failed one may leave pointers unset.
  if (!::testing::Test::HasFailure()) {
    // Switches the fake to its no-GPU behavior before its sequence runs.
    FAKE_CUPTI(fake_cupti_behave_without_gpu)();
    const std::vector<Outcome> fake = CallWithoutGpu(fake_ops);
    const std::vector<Outcome> actual = CallWithoutGpu(real_ops);
    // Bounded by both sizes; the two sequences have the same length.
    for (size_t i = 0; i < fake.size() && i < actual.size(); ++i) {
      // Each mismatch is reported with the label of the call.
      EXPECT_EQ(fake[i].result, actual[i].result) << fake[i].call;
    }
  }
  // _exit skips stdio flushing, so output is flushed first; the parent reads this child's stderr.
  fflush(stdout);
  fflush(stderr);
  // Failures recorded in the child do not reach the parent's gtest; the exit code carries them.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Where the toolkit keeps its libcupti.
const char* const kRealLibraries[] = {QVP_CUDA_LIB_DIR "/libcupti.so.13",
                                      QVP_CUDA_LIB_DIR "/../extras/CUPTI/lib64/libcupti.so.13"};

// The fake told to behave as without a GPU gives what the toolkit's own
// library gives on this machine (which has no GPU), call by call.
TEST_F(FakeCuptiTest, WithoutAGpuResultsMatchTheRealLibrary) {
  // The first readable path in kRealLibraries is used.
  const char* real = nullptr;
  for (const char* path : kRealLibraries) {
    if (access(path, R_OK) == 0) {
      real = path;
      break;
    }
  }
  if (real == nullptr) GTEST_SKIP() << "the toolkit's libcupti is not installed";
  // Receives the child's stderr, both for the skip marker and for the failure message.
  std::string err;
  // The real library starts threads of its own: it is loaded (as a second
  // library beside the fake) only in a child, which leaves with _exit.
  ASSERT_TRUE(qvprof_test::RunInChildCapturingStderr([real] { CompareWithoutGpu(real); }, &err))
      << err;
  // The marker means the file exists but is not a usable real library; the child exited 0, so the
  // assert passed and the test is skipped here.
  if (err.find("real libcupti not loadable") != std::string::npos) {
    GTEST_SKIP() << real << " cannot be loaded";
  }
}

// Enable in the parent, disable in a forked child; both appear in the parent's log in order, the
// second with the child's pid.
TEST_F(FakeCuptiTest, LogHoldsCallsOfAForkedChild) {
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMCPY));
  ASSERT_TRUE(qvprof_test::RunInChild([] {
    cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMSET);
    _exit(0);
  }));
  std::vector<FakeCuptiCall> log = fake_cupti::Log();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(FAKE_CUPTI_OP_ACTIVITY_ENABLE, log[0].op);
  EXPECT_EQ(getpid(), log[0].pid);
  // The enable ran on the test thread itself.
  EXPECT_EQ(Tid(), log[0].tid);
  EXPECT_EQ(uint64_t{CUPTI_ACTIVITY_KIND_MEMCPY}, log[0].arg[0]);
  EXPECT_EQ(FAKE_CUPTI_OP_ACTIVITY_DISABLE, log[1].op);
  EXPECT_NE(getpid(), log[1].pid);
  EXPECT_EQ(uint64_t{CUPTI_ACTIVITY_KIND_MEMSET}, log[1].arg[0]);
  // seq counts across both processes: the parent's enable is 0 and the child's disable 1.
  EXPECT_EQ(1u, log[1].seq);
  // The per-operation count includes the child's call.
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_ACTIVITY_DISABLE));
  // The child's pid has exactly one entry, its disable.
  EXPECT_EQ(1u, fake_cupti::CountByPid(log[1].pid));
}

TEST_F(FakeCuptiTest, BuffersFromTestAndOwnThreadCompleteInTheFlush) {
  // No request reaches the client before a kind is enabled.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityRegisterCallbacks(BufferRequested, BufferCompleted));
  // Callbacks are registered but no kind is enabled: the request fails without calling the client,
  // so no tid is recorded.
  EXPECT_EQ(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(0));
  EXPECT_TRUE(client_.request_tids.empty());
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL));

  // A synchronous request runs on the test thread and gets storage[0].
  uint8_t* first = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  EXPECT_EQ(client_.storage[0], first);
  // Asks the fake's own thread for one buffer; own_thread_wait_idle returns 1 once that thread has
  // nothing left to do, within the 30000 limit.
  FAKE_CUPTI(fake_cupti_request_buffers_async)(1, 0);
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(30000));
  ASSERT_EQ(2u, client_.request_tids.size());
  EXPECT_EQ(Tid(), client_.request_tids[0]);
  // The second request ran on the fake's own thread, not on the test thread.
  EXPECT_EQ(FAKE_CUPTI(fake_cupti_own_thread_tid)(), client_.request_tids[1]);
  EXPECT_NE(Tid(), client_.request_tids[1]);
  // Both buffers stay outstanding until a flush or completion returns them.
  ASSERT_EQ(2u, FAKE_CUPTI(fake_cupti_outstanding_buffers)());
  // fake_cupti_outstanding_buffer indexes held buffers in request order.
  EXPECT_EQ(client_.storage[1], FAKE_CUPTI(fake_cupti_outstanding_buffer)(1));

  // One kernel record in first: its filled size equals exactly one kernel record.
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_append_sample)(first, CUPTI_ACTIVITY_KIND_KERNEL, 1, "k"));
  const size_t kernel = FAKE_CUPTI(fake_cupti_record_size)(CUPTI_ACTIVITY_KIND_KERNEL);
  EXPECT_EQ(kernel, FAKE_CUPTI(fake_cupti_buffer_filled)(first));

  // The third buffer is the last the client has; the fourth request is
  // declined.
  uint8_t* third = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  // The third request gets the client's last buffer.
  EXPECT_EQ(client_.storage[2], third);
  // The client has run out and answers null, which counts as a declined request.
  EXPECT_EQ(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(0));
  EXPECT_EQ(3u, FAKE_CUPTI(fake_cupti_requests_delivered)());
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_requests_declined)());
  // The fake will report 99999 valid bytes for third at completion, more than its 4096 bytes; the
  // checks below expect that value passed through unchanged.
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_override_valid_size)(third, 99999));

  // A non-forced flush completes only buffers with records; a forced one
  // all the rest, in request order, on this thread.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityFlushAll(0));
  // The non-forced flush returned only first, the one buffer holding a record.
  ASSERT_EQ(1u, client_.completions.size());
  // The forced flush returns the other two, storage[1] then third, in request order.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityFlushAll(1));
  ASSERT_EQ(3u, client_.completions.size());
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_outstanding_buffers)());
  // Expected completions in request order: first with one kernel record, storage[1] empty, third
  // with the overridden size.
  struct {
    uint8_t* buffer;
    size_t valid;
  } const expected[] = {{first, kernel}, {client_.storage[1], 0}, {third, 99999}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i].buffer, client_.completions[i].buffer) << i;
    // Each size is the 4096 the client gave when the buffer was requested.
    EXPECT_EQ(4096u, client_.completions[i].size) << i;
    EXPECT_EQ(expected[i].valid, client_.completions[i].valid) << i;
    // Every completion ran on the flushing thread, even for the buffer requested on the fake's own
    // thread.
    EXPECT_EQ(Tid(), client_.completions[i].tid) << i;
  }
  const std::vector<FakeCuptiCall> flushes = fake_cupti::Calls(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL);
  ASSERT_EQ(2u, flushes.size());
  // arg[1] is 1 for the first flush and 2 for the second, matching how many buffers each
  // completed.
  EXPECT_EQ(1u, flushes[0].arg[1]);
  EXPECT_EQ(2u, flushes[1].arg[1]);
}

TEST_F(FakeCuptiTest, CompletionsWithBadSizesForeignPointersAndFromOwnThread) {
  RegisterAndEnable();
  uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  uint8_t* c = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  // b is completed first with 4097 valid bytes, one past its size, and the value reaches the
  // client unchanged.
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_complete_buffer_with)(b, 4097));
  // a follows with zero valid bytes, so completion order follows these calls, not request order.
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_complete_buffer_with)(a, 0));
  // -1: the fake no longer holds a, since it was already completed.
  EXPECT_EQ(-1, FAKE_CUPTI(fake_cupti_complete_buffer)(a));  // no longer held
  // A buffer the client never gave out; its completion reports a size of 65536, as checked below.
  uint8_t* foreign = FAKE_CUPTI(fake_cupti_foreign_buffer)();
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_append_sample)(foreign, CUPTI_ACTIVITY_KIND_MEMCPY, 2, nullptr));
  ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_complete_foreign)(
                   FAKE_CUPTI(fake_cupti_buffer_filled)(foreign)));
  // With nullptr, the fake's own thread completes the one buffer still held, c, as the checks
  // below show.
  FAKE_CUPTI(fake_cupti_complete_buffer_async)(nullptr);
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(30000));
  ASSERT_EQ(4u, client_.completions.size());
  EXPECT_EQ(b, client_.completions[0].buffer);
  EXPECT_EQ(4097u, client_.completions[0].valid);
  EXPECT_EQ(a, client_.completions[1].buffer);
  EXPECT_EQ(0u, client_.completions[1].valid);
  EXPECT_EQ(foreign, client_.completions[2].buffer);
  EXPECT_EQ(65536u, client_.completions[2].size);
  EXPECT_EQ(FAKE_CUPTI(fake_cupti_record_size)(CUPTI_ACTIVITY_KIND_MEMCPY),
            client_.completions[2].valid);
  EXPECT_EQ(c, client_.completions[3].buffer);
  // c's completion ran on the fake's own thread.
  EXPECT_EQ(FAKE_CUPTI(fake_cupti_own_thread_tid)(), client_.completions[3].tid);
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_outstanding_buffers)());
  // None of these completions counts as late.
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_late_callbacks)());
}

// One record of each listed kind is appended to the foreign area, then walked with
// cuptiActivityGetNextRecord and compared byte for byte with fake_cupti_make_record for the same
// kind, seed and name.
TEST_F(FakeCuptiTest, RecordsAreRealStructuresWalkedLikeTheRealLibrary) {
  RegisterAndEnable();
  uint8_t* buffer = FAKE_CUPTI(fake_cupti_request_buffer)(0);
  ASSERT_NE(nullptr, buffer);
  // 70000 characters, far more than any buffer here; a kernel record holds only a pointer to its
  // name, so only the record size takes space.
  const std::string long_name(70000, 'x');
  struct {
    uint32_t kind;
    size_t size;
    const char* name;
  } const records[] = {
      {CUPTI_ACTIVITY_KIND_KERNEL, sizeof(CUpti_ActivityKernel10), "seven77"},
      {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, sizeof(CUpti_ActivityKernel10), "eight888"},
      {CUPTI_ACTIVITY_KIND_KERNEL, sizeof(CUpti_ActivityKernel10), nullptr},
      {CUPTI_ACTIVITY_KIND_MEMCPY, sizeof(CUpti_ActivityMemcpy6), nullptr},
      {CUPTI_ACTIVITY_KIND_MEMCPY2, sizeof(CUpti_ActivityMemcpyPtoP4), nullptr},
      {CUPTI_ACTIVITY_KIND_MEMSET, sizeof(CUpti_ActivityMemset4), nullptr},
      {CUPTI_ACTIVITY_KIND_DRIVER, sizeof(CUpti_ActivityAPI), nullptr},
      {CUPTI_ACTIVITY_KIND_RUNTIME, sizeof(CUpti_ActivityAPI), nullptr},
      {CUPTI_ACTIVITY_KIND_SYNCHRONIZATION, sizeof(CUpti_ActivitySynchronization2), nullptr},
      {CUPTI_ACTIVITY_KIND_CONTEXT, sizeof(CUpti_ActivityContext3), nullptr},
      {CUPTI_ACTIVITY_KIND_NAME, sizeof(CUpti_ActivityName), "ctx"},
      {41, 16, nullptr},
      {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, sizeof(CUpti_ActivityKernel10), long_name.c_str()},
  };
  // The client's buffers hold 4 KiB: spread the records over the foreign
  // area, which is large enough for all of them.
  uint8_t* area = FAKE_CUPTI(fake_cupti_foreign_buffer)();
  // Seeds run 10, 11, … one per record; the walk below restarts at 10 to rebuild the same records.
  uint64_t seed = 10;
  for (const auto& r : records) {
    // Each kind's record size is the sizeof of its CUPTI struct; kind 41 is expected to take 16
    // bytes.
    EXPECT_EQ(r.size, FAKE_CUPTI(fake_cupti_record_size)(r.kind)) << r.kind;
    ASSERT_EQ(0, FAKE_CUPTI(fake_cupti_append_sample)(area, r.kind, seed++, r.name)) << r.kind;
  }
  // Bytes used after all appends, given to the walk as the valid size.
  const size_t valid = FAKE_CUPTI(fake_cupti_buffer_filled)(area);

  // A null record starts the walk at the beginning of the buffer.
  CUpti_Activity* record = nullptr;
  seed = 10;
  for (const auto& r : records) {
    // Each call moves record on to the next one in the area.
    ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityGetNextRecord(area, valid, &record)) << r.kind;
    ASSERT_EQ(r.kind, static_cast<uint32_t>(record->kind));
    alignas(8) uint8_t expected[1024];
    // make_record returns the size it wrote, which must equal the kind's record size.
    ASSERT_EQ(r.size, FAKE_CUPTI(fake_cupti_make_record)(r.kind, seed++, r.name, expected,
                                                          sizeof(expected)));
    EXPECT_EQ(0, memcmp(expected, record, r.size)) << r.kind;
    if (r.kind == CUPTI_ACTIVITY_KIND_KERNEL || r.kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
      const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(record);
      if (r.name == nullptr) {
        EXPECT_EQ(nullptr, k->name);
      } else {
        EXPECT_STREQ(r.name, k->name);
      }
      // Kernel records carry start = seed × 1000 and correlationId = seed; seed was already
      // incremented, hence seed - 1. For the first record, seed 10: start 10000, correlationId 10.
      EXPECT_EQ((seed - 1) * 1000, k->start);
      EXPECT_EQ(static_cast<uint32_t>(seed - 1), k->correlationId);
    }
    if (r.kind == CUPTI_ACTIVITY_KIND_SYNCHRONIZATION) {
      const auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
      // Synchronization type cycles 1 to 4 with the seed: this record is ninth, seed 18, so 18 % 4
      // + 1 = 3.
      EXPECT_EQ((seed - 1) % 4 + 1, static_cast<uint64_t>(s->type));
    }
  }
  CUpti_Activity* last = record;
  // After the last record the walk ends with MAX_LIMIT_REACHED and leaves record on the last one.
  EXPECT_EQ(CUPTI_ERROR_MAX_LIMIT_REACHED, cuptiActivityGetNextRecord(area, valid, &record));
  EXPECT_EQ(last, record);
  // A null buffer is refused.
  EXPECT_EQ(CUPTI_ERROR_INVALID_PARAMETER, cuptiActivityGetNextRecord(nullptr, valid, &record));

  // An incomplete last record fails with 21 every time, pointer unchanged.
  record = nullptr;
  // One kernel record plus 8 bytes: the first call returns that record, and the next finds only 8
  // bytes, too few for another.
  const size_t kernel = sizeof(CUpti_ActivityKernel10);
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityGetNextRecord(area, kernel + 8, &record));
  for (int i = 0; i < 3; ++i) {
    CUpti_Activity* before = record;
    // The same failure on each retry, with record still on the first one.
    EXPECT_EQ(CUPTI_ERROR_INVALID_KIND, cuptiActivityGetNextRecord(area, kernel + 8, &record));
    EXPECT_EQ(before, record);
  }
  // A forced failure once: the walk goes on from the same place.
  record = nullptr;
  // One forced failure with the same code as the incomplete tail.
  FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 21, 1);
  EXPECT_EQ(CUPTI_ERROR_INVALID_KIND, cuptiActivityGetNextRecord(area, valid, &record));
  // The failed call did not touch record, which is still null.
  EXPECT_EQ(nullptr, record);
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityGetNextRecord(area, valid, &record));
  // The next call starts from the beginning: the first record sits at the area's start.
  EXPECT_EQ(reinterpret_cast<CUpti_Activity*>(area), record);

  // A record that does not fit the buffer is refused.
  int appended = 0;
  // Fills the 4096-byte client buffer with kernel records until an append fails.
  while (FAKE_CUPTI(fake_cupti_append_sample)(buffer, CUPTI_ACTIVITY_KIND_KERNEL, 1, "k") == 0) {
    ++appended;
  }
  // Only whole records fit: 4096 / sizeof(CUpti_ActivityKernel10), rounded down.
  EXPECT_EQ(4096 / kernel, static_cast<size_t>(appended));
  // -2 means the record does not fit.
  EXPECT_EQ(-2, FAKE_CUPTI(fake_cupti_append_sample)(buffer, CUPTI_ACTIVITY_KIND_KERNEL, 1, "k"));
  // The filled size stops at the last whole record, leaving the tail unused.
  EXPECT_EQ(appended * kernel, FAKE_CUPTI(fake_cupti_buffer_filled)(buffer));
  // A raw 8-byte append copied from area gives -3, a different code from the -2 size refusal.
  EXPECT_EQ(-3, FAKE_CUPTI(fake_cupti_append_record)(buffer, area, 8));
}

// Trace-callback client: what the callback saw, and the timestamp slot.
struct TraceSeen {
  // Copied from the callback arguments and data; correlation_id is the id the fake assigned or was
  // given.
  uint32_t domain, cbid, site, correlation_id;
  std::string symbol;
  // Tells a null name from an empty one, since symbol holds "" for both.
  bool symbol_null;
  // The slot's value read at exit; 0 in enter entries.
  uint64_t slot_at_exit;
};
std::vector<TraceSeen>* g_seen = nullptr;

// Checks the user data given at subscribe, writes a timestamp into the per-call slot at enter and
// reads the slot back at exit.
void CUPTIAPI TraceCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                            const void* data) {
  EXPECT_EQ(reinterpret_cast<void*>(0xabc), userdata);
  const auto* cb = static_cast<const CUpti_CallbackData*>(data);
  uint64_t slot = 0;
  if (cb->callbackSite == CUPTI_API_ENTER) {
    // The timestamp is written straight into the correlation slot; with the counter below, the
    // first enter gets 1000 and the second 1010.
    cuptiGetTimestamp(cb->correlationData);
  } else {
    slot = *cb->correlationData;
  }
  g_seen->push_back({domain, cbid, cb->callbackSite, cb->correlationId,
                     cb->symbolName ? cb->symbolName : "", cb->symbolName == nullptr, slot});
}

TEST_F(FakeCuptiTest, TraceCallbacksFollowSubscriptionAndDomains) {
  std::vector<TraceSeen> seen;
  g_seen = &seen;
  // Timestamps come from a counter starting at 1000 and rising by 10 per call, as the slot values
  // below show.
  FAKE_CUPTI(fake_cupti_set_timestamp)(1000, 10);
  // No subscriber yet, so nothing is delivered.
  EXPECT_EQ(0, FAKE_CUPTI(fake_cupti_driver_call)(16, "x", 5));  // no subscription
  CUpti_SubscriberHandle handle = nullptr;
  ASSERT_EQ(CUPTI_SUCCESS,
            cuptiSubscribe(&handle, TraceCallback, reinterpret_cast<void*>(0xabc)));
  // Subscribed, but the driver domain is not yet enabled.
  EXPECT_EQ(0, FAKE_CUPTI(fake_cupti_driver_call)(16, "x", 5));  // domain off
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(1, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  EXPECT_EQ(1, FAKE_CUPTI(fake_cupti_domain_enabled)(CUPTI_CB_DOMAIN_DRIVER_API));

  // Correlation id 5 is passed in and shows up unchanged in seen[1].
  EXPECT_EQ(3, FAKE_CUPTI(fake_cupti_driver_call)(16, "cuCtxGetDevice", 5));
  // Id 0 gets an automatic id, 1 for the first, and a null symbol.
  EXPECT_EQ(3, FAKE_CUPTI(fake_cupti_driver_call)(451, nullptr, 0));
  // The runtime domain is not enabled, so only the two driver calls reach the callback.
  EXPECT_EQ(0, FAKE_CUPTI(fake_cupti_fire_callback)(CUPTI_CB_DOMAIN_RUNTIME_API, 85, 0, "r", 1,
                                                     nullptr));
  // Two driver calls, each with an enter and an exit.
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(CUPTI_API_ENTER, seen[0].site);
  EXPECT_EQ(CUPTI_API_EXIT, seen[1].site);
  // The exit sees the 1000 its enter wrote.
  EXPECT_EQ(1000u, seen[1].slot_at_exit);  // the slot is shared by enter and exit
  EXPECT_EQ("cuCtxGetDevice", seen[1].symbol);
  EXPECT_EQ(5u, seen[1].correlation_id);
  EXPECT_EQ(451u, seen[3].cbid);
  EXPECT_TRUE(seen[3].symbol_null);
  // The second call's enter took the next counter value, 1010.
  EXPECT_EQ(1010u, seen[3].slot_at_exit);
  EXPECT_EQ(1u, seen[3].correlation_id);  // the first automatic id
  EXPECT_EQ(uint32_t{CUPTI_CB_DOMAIN_DRIVER_API}, seen[3].domain);

  // Disabling the domain stops delivery for the next call.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(0, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  EXPECT_EQ(0, FAKE_CUPTI(fake_cupti_driver_call)(85, "y", 0));
  // The domain is enabled again before unsubscribing, so the silent call below shows that
  // unsubscribe alone stops delivery.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(1, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiUnsubscribe(handle));
  EXPECT_EQ(0, FAKE_CUPTI(fake_cupti_driver_call)(85, "y", 0));
  EXPECT_EQ(4u, seen.size());
  // The two trace event kinds together total 8 entries for the four callbacks delivered.
  EXPECT_EQ(8u, fake_cupti::Calls(FAKE_CUPTI_EV_TRACE_CALLBACK).size() +
                    fake_cupti::Calls(FAKE_CUPTI_EV_TRACE_CALLBACK_DONE).size());
  g_seen = nullptr;
}

TEST_F(FakeCuptiTest, TimestampsFromCounterOrWallClock) {
  // Step 0: the counter stays at 500 on every call.
  FAKE_CUPTI(fake_cupti_set_timestamp)(500, 0);
  uint64_t ts = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CUPTI_SUCCESS, cuptiGetTimestamp(&ts));
    EXPECT_EQ(500u, ts);
  }
  // Switches timestamps to the wall clock.
  FAKE_CUPTI(fake_cupti_use_real_clock)();
  struct timespec before, after;
  // The call is bracketed by CLOCK_REALTIME readings; ts, in nanoseconds, must fall between them.
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(CUPTI_SUCCESS, cuptiGetTimestamp(&ts));
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(ts, uint64_t(before.tv_sec) * 1000000000u + before.tv_nsec);
  EXPECT_LE(ts, uint64_t(after.tv_sec) * 1000000000u + after.tv_nsec);
  // The log records the returned timestamp as arg[0].
  EXPECT_EQ(ts, fake_cupti::Calls(FAKE_CUPTI_OP_GET_TIMESTAMP).back().arg[0]);
}

TEST_F(FakeCuptiTest, LatchHoldsACallbackAcrossUnsubscribe) {
  std::vector<TraceSeen> seen;
  g_seen = &seen;
  CUpti_SubscriberHandle handle = nullptr;
  ASSERT_EQ(CUPTI_SUCCESS, cuptiSubscribe(&handle, TraceCallback, reinterpret_cast<void*>(0xabc)));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiEnableDomain(1, handle, CUPTI_CB_DOMAIN_DRIVER_API));
  // Arms a latch on trace callbacks for cbid 7, the id the thread below calls.
  FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_EV_TRACE_CALLBACK, 7, 1);
  int delivered = -1;
  int32_t caller = 0;
  // The thread is held at the latch inside its enter callback.
  std::thread t([&] {
    caller = Tid();
    delivered = FAKE_CUPTI(fake_cupti_driver_call)(7, "late", 0);
  });
  // Waits, up to 30000, until one thread is held.
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_EV_TRACE_CALLBACK, 1, 30000));
  // A nonzero tid shows which thread the latch holds.
  EXPECT_NE(0, FAKE_CUPTI(fake_cupti_latch_held_tid)(FAKE_CUPTI_EV_TRACE_CALLBACK));
  // Unsubscribes while the enter callback is held.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiUnsubscribe(handle));
  // Log size at this point, so events logged after the unsubscribe can be picked out.
  const uint64_t after_unsubscribe = FAKE_CUPTI(fake_cupti_log_size)();
  FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_EV_TRACE_CALLBACK);
  t.join();
  // ENTER was in flight across the unsubscribe and still arrived; EXIT not.
  EXPECT_EQ(1, delivered);
  EXPECT_EQ(1u, seen.size());
  // The held enter callback, finished after the unsubscribe, counts as late.
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_late_callbacks)());
  // Calls(kind, from) returns only events logged from that index on.
  const auto late = fake_cupti::Calls(FAKE_CUPTI_EV_TRACE_CALLBACK, after_unsubscribe);
  ASSERT_EQ(1u, late.size());
  EXPECT_EQ(caller, late[0].tid);
  // No callback is still running once the thread has joined.
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_in_flight)());
  g_seen = nullptr;
}

TEST_F(FakeCuptiTest, LatchInsideAFlushAndTimeout) {
  RegisterAndEnable();
  ASSERT_NE(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(0));
  // Holds the flushing thread at the point where the flush is about to return.
  FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_AT_FLUSH_RETURN, 1, 1);
  std::thread flusher([] { cuptiActivityFlushAll(1); });
  ASSERT_EQ(1, FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_AT_FLUSH_RETURN, 1, 30000));
  // Held after completing its buffer, before returning.
  EXPECT_EQ(1u, client_.completions.size());
  // The flush is logged only when it returns.
  EXPECT_TRUE(fake_cupti::Calls(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL).empty());
  FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_AT_FLUSH_RETURN);
  flusher.join();
  // After release the flush returns and is logged once.
  EXPECT_EQ(1u, fake_cupti::Calls(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL).size());

  // Nobody releases: the held thread gives up after the latch timeout.
  FAKE_CUPTI(fake_cupti_set_latch_timeout_ms)(20);
  // FAKE_CUPTI_ANY catches the next timestamp call on any thread.
  FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_GET_TIMESTAMP, FAKE_CUPTI_ANY, 1);
  uint64_t ts;
  // The test thread itself is held; with nobody to release it, it goes on after the timeout and
  // the call succeeds.
  EXPECT_EQ(CUPTI_SUCCESS, cuptiGetTimestamp(&ts));
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_latch_timeouts)());
  // The latch caught one thread: this call passes without waiting and adds no timeout.
  EXPECT_EQ(CUPTI_SUCCESS, cuptiGetTimestamp(&ts));  // one thread was caught, no more
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_latch_timeouts)());
}

TEST_F(FakeCuptiTest, BufferCallbackAfterDisableAndFlushCountsAsLate) {
  RegisterAndEnable();
  ASSERT_NE(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(0));
  // Disables the only enabled kind while a buffer is still held.
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityDisable(CUPTI_ACTIVITY_KIND_KERNEL));
  ASSERT_EQ(CUPTI_SUCCESS, cuptiActivityFlushAll(1));
  // The completion made by the flush itself is not late, even after the disable.
  EXPECT_EQ(0u, FAKE_CUPTI(fake_cupti_late_callbacks)());  // the flush's own completion
  // With no kind enabled, a normal request is refused.
  EXPECT_EQ(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(0));  // no kind enabled
  // FAKE_CUPTI_FORCE makes the request reach the client anyway; a buffer callback after disable
  // and flush counts as late.
  ASSERT_NE(nullptr, FAKE_CUPTI(fake_cupti_request_buffer)(FAKE_CUPTI_FORCE));
  EXPECT_EQ(1u, FAKE_CUPTI(fake_cupti_late_callbacks)());
}

}  // namespace

#else  // !QVP_HAVE_FAKE_CUPTI

// Built without the fake: one skipped test, so the suite still reports why.
TEST(FakeCuptiTest, NeedsTheCudaToolkit) { GTEST_SKIP() << "built without the CUDA toolkit"; }

#endif
