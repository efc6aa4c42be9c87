// The GPU collector switching CUPTI on and off, against the fake CUPTI
// library: the order of the calls, the capture flags of QVP_CUDA_CONFIG,
// and failing calls. Every test runs in a child process: the collector
// publishes process-wide state.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <cstdlib>
#include <string>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/cuda_rig.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::ControlOps;
using qvprof_test::ErrorLines;
using qvprof_test::Rig;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;

// Collects the first argument of every logged call of op from log position from onward, in call
// order; for the activity enable and disable ops the tests compare this list with a list of kinds,
// so the order matters.
std::vector<uint64_t> KindsOf(int op, uint64_t from = 0) {
  std::vector<uint64_t> kinds;
  for (const FakeCuptiCall& c : fake_cupti::Calls(op, from)) kinds.push_back(c.arg[0]);
  return kinds;
}

// The kinds switched on when QVP_CUDA_CONFIG is unset or empty, in the order they are enabled and
// disabled. The mask 17 in the cases below sets bits 0 and 4 and gives entries 0 and 4, the kinds
// 3 and 1.
const std::vector<uint64_t> kAllKinds = {3, 9, 4, 5, 1, 2, 11, 38};

// Start must subscribe, then switch on the driver API domain, then register the buffer callbacks,
// and only then enable the kinds; stop must leave no subscriber and no kind on.
TEST(CudaCollectorTest, StartSubscribesFirstAndStopUndoesEverything) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    unsetenv("QVP_CUDA_CONFIG");
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    // With no mark, ControlOps lists every control call since the reset, so this is the start's
    // sequence; the size check keeps the indexing below in range.
    const std::vector<int> start = ControlOps();
    ASSERT_GE(start.size(), 3u);
    EXPECT_EQ(start[0], FAKE_CUPTI_OP_SUBSCRIBE);
    EXPECT_EQ(start[1], FAKE_CUPTI_OP_ENABLE_DOMAIN);
    EXPECT_EQ(start[2], FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS);
    EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_ENABLE), kAllKinds);
    EXPECT_TRUE(FAKE_CUPTI(fake_cupti_domain_enabled)(CUPTI_CB_DOMAIN_DRIVER_API));
    // The log position before the stop, so the later ControlOps and KindsOf calls see only the
    // stop's calls.
    const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    const std::vector<int> stop = ControlOps(mark);
    // Eleven calls: the domain call, the unsubscribe, one disable for each of the eight kinds, and
    // the flush of all buffers last.
    ASSERT_EQ(stop.size(), 11u);
    // The stop's first call is the domain call again, made while the subscription still exists.
    EXPECT_EQ(stop[0], FAKE_CUPTI_OP_ENABLE_DOMAIN);
    EXPECT_EQ(stop[1], FAKE_CUPTI_OP_UNSUBSCRIBE);
    EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_DISABLE, mark), kAllKinds);
    EXPECT_EQ(stop[10], FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_enabled_kind_count)(), 0u);
    // A second stop touches nothing.
    const uint64_t after = FAKE_CUPTI(fake_cupti_log_size)();
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_TRUE(ControlOps(after).empty());
    // The collector was built on the rig's helper, so it made no helper of its own and records
    // into that one only.
    EXPECT_EQ(rig.c->own_helper_count(), 0u);
    ASSERT_EQ(rig.c->record_helpers().size(), 1u);
    EXPECT_EQ(rig.c->record_helpers()[0], rig.h);
  }));
}

TEST(CudaCollectorTest, CaptureMaskSelectsKindsAndDomain) {
  // Each case gives the mask text, the kinds it enables, and whether the driver API domain comes
  // on. 4294967296 is bit 32, which selects the domain alone; text that is not decimal reads as 0;
  // the empty text gives the defaults.
  struct Case {
    const char* mask;
    std::vector<uint64_t> kinds;
    bool domain;
  } cases[] = {
      {"0", {}, false},
      {"4294967296", {}, true},
      {"0xff", {}, false},  // not decimal: reads as 0
      {"17", {3, 1}, false},
      {"", kAllKinds, true},
  };
  for (const Case& c : cases) {
    // Each case runs in a fresh child, so the mask set here cannot reach the next case.
    EXPECT_TRUE(RunInChild([&c] {
      fake_cupti::ScopedReset reset;
      setenv("QVP_CUDA_CONFIG", c.mask, 1);
      Rig rig;
      ASSERT_TRUE(rig.c->start_profiling().ok());
      EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_ENABLE), c.kinds);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_domain_enabled)(CUPTI_CB_DOMAIN_DRIVER_API) != 0, c.domain);
      // Even a mask of 0, with no kind and no domain, still subscribes and registers the buffer
      // callbacks, so the stop still unsubscribes and flushes once.
      EXPECT_TRUE(FAKE_CUPTI(fake_cupti_callbacks_registered)());
      ASSERT_TRUE(rig.c->stop_profiling().ok());
      EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_DISABLE), c.kinds);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_UNSUBSCRIBE), 1u);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL), 1u);
    })) << c.mask;
  }
}

// A start whose subscribe fails still returns ok, makes no further CUPTI call and leaves CUPTI
// off, so the stop after it has nothing to undo.
TEST(CudaCollectorTest, AFailedSubscribeLogsOnceAndLeavesNothingBehind) {
  // 39: another tool owns CUPTI; 999 unknown error; 12345 a code CUPTI does
  // not know (its text comes from the fallback).
  for (uint32_t code : {39u, 999u, 12345u}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [code] {
          fake_cupti::ScopedReset reset;
          // The subscribe fails once only, so the second start below succeeds.
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, code, 1);
          if (code == 12345u) {
            // The lookup of the result's text fails at every call (-1), so the message falls back
            // to a text built from the number.
            FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_GET_RESULT_STRING, 1, -1);
          }
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          EXPECT_EQ(ControlOps(), std::vector<int>{FAKE_CUPTI_OP_SUBSCRIBE});
          EXPECT_FALSE(rig.c->cupti_on());
          const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
          ASSERT_TRUE(rig.c->stop_profiling().ok());
          EXPECT_TRUE(ControlOps(mark).empty());
          // The next start tries once more, and now succeeds.
          ASSERT_TRUE(rig.c->start_profiling().ok());
          EXPECT_TRUE(rig.c->cupti_on());
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err))
        << code;
    // Only the failed start logs; the second start succeeds, and the stops log nothing.
    const auto errors = ErrorLines(err);
    ASSERT_EQ(errors.size(), 1u) << err;
    const std::string want =
        "GPU activity is not recorded: Cupti call cuptiSubscribe(&m_subscriber, "
        "(CUpti_CallbackFunc)trace_callback, this) failed with ";
    // Only the prefix is fixed, because the text after it depends on the code; for 12345 the
    // fallback text is checked below.
    EXPECT_EQ(errors[0].substr(0, want.size()), want);
    if (code == 12345u) {
      EXPECT_EQ(errors[0].substr(want.size()), "CUPTI result 12345");
    }
  }
}

// The first activity enable, which is the kernel kind, and the start's one domain call each fail
// once; the start still succeeds.
TEST(CudaCollectorTest, FailingCallsAreLoggedAndNotUndone) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        unsetenv("QVP_CUDA_CONFIG");
        FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_ENABLE, 999, 1);
        FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ENABLE_DOMAIN, 999, 1);
        Rig rig;
        ASSERT_TRUE(rig.c->start_profiling().ok());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
        // The kernel kind and the domain never came on: nothing to undo there.
        const std::vector<uint64_t> rest(kAllKinds.begin() + 1, kAllKinds.end());
        const auto disabled = KindsOf(FAKE_CUPTI_OP_ACTIVITY_DISABLE);
        EXPECT_EQ(disabled, rest);
        // A single call in all, the failed one at the start: the stop made no domain call.
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_ENABLE_DOMAIN), 1u);
      },
      &err));
  const auto errors = ErrorLines(err);
  // The domain error comes first because start switches the domain on before it enables any kind.
  ASSERT_EQ(errors.size(), 2u) << err;
  EXPECT_EQ(errors[0].find("Cupti call cuptiEnableDomain(1, m_subscriber, "
                           "CUPTI_CB_DOMAIN_DRIVER_API) failed with "),
            0u);
  EXPECT_EQ(errors[1].find("Cupti call cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL) failed "
                           "with "),
            0u);
}

// Only a library of CUPTI 13's API (13yyzz) is used; another version gives
// one ERROR line and no CUPTI call.
TEST(CudaCollectorTest, OnlyALibraryOfCupti13IsUsed) {
  // The header's own version, two 13yyzz versions, and versions below and above CUPTI 13; a
  // rejected library still lets start return ok, but CUPTI stays off.
  struct Case {
    uint32_t version;
    bool used;
  } const cases[] = {{CUPTI_API_VERSION, true}, {130000, true}, {130100, true},
                     {28, false},                {120000, false}, {140000, false}};
  for (const Case& c : cases) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [&c] {
          fake_cupti::ScopedReset reset;
          FAKE_CUPTI(fake_cupti_set_api_version)(c.version);
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          EXPECT_EQ(rig.c->cupti_on(), c.used);
          // A rejected library gets no control call at all, not even the subscribe.
          if (!c.used) {
            EXPECT_TRUE(ControlOps().empty());
          }
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err))
        << c.version;
    const auto errors = ErrorLines(err);
    if (c.used) {
      EXPECT_TRUE(errors.empty()) << err;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << err;
    // The whole line is fixed and carries the rejected number, e.g. 120000.
    EXPECT_EQ(errors[0], "GPU activity is not recorded: libcupti.so.13 has CUPTI API version " +
                             std::to_string(c.version) + ", not CUPTI 13's");
  }
}

// QVP_CUDA_CONFIG is read at every start; a text that is not a number is
// warned about at the first start that reads it, and again only once the
// text has changed.
TEST(CudaCollectorTest, CaptureMaskWarningIsNotRepeatedAtEveryStart) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        // Not decimal: its leading number 0 is used, so these three starts enable no kind.
        setenv("QVP_CUDA_CONFIG", "0xff", 1);
        Rig rig;
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        }
        // A negative value falls back to the default, all eight kinds, as the check in the loop
        // shows at each start.
        setenv("QVP_CUDA_CONFIG", "-17", 1);
        for (int i = 0; i < 2; ++i) {
          // A mark is taken at each start, so each check sees only that start's enables.
          const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
          ASSERT_TRUE(rig.c->start_profiling().ok());
          EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_ENABLE, mark), kAllKinds);
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        }
      },
      &err));
  EXPECT_EQ(qvprof_test::CountOccurrences(
                err, "Environment variable QVP_CUDA_CONFIG is not a decimal number: \"0xff\"; "
                     "using its leading number 0"),
            1u)
      << err;
  EXPECT_EQ(qvprof_test::CountOccurrences(
                err, "Environment variable QVP_CUDA_CONFIG cannot be negative: \"-17\"; using "
                     "the default "),
            1u)
      << err;
  // Two warnings in all over the five starts: nothing else warns.
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "LOG(WARNING)"), 2u) << err;
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
