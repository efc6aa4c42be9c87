// The GPU collector driven directly, against the fake CUPTI library. Every
// test runs in a child process: the collector publishes process-wide state,
// and the name tables live as long as the process.
#include <gtest/gtest.h>

#ifdef QVPROF_HAVE_CUDA

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/cuda/qvpcudastructs.h"
#include "tests/fake_cupti/fake_cupti.h"
#include "tests/support/child.h"
#include "tests/support/gpu_records.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::ParseLogLinesOrFail;
using qvprof_test::RunInChild;
using qvprof_test::RunInChildCapturingStderr;
using qvprof_test::TakeRecords;
using qvprof_test::WithWord;

// Record buffers, a helper on them and the collector on the helper.
struct Rig {
  explicit Rig(const QVPCudaOptions& options = QVPCudaOptions())
      : fill(8, 1 << 20),
        h(std::make_shared<QVPBufferRecordHelper>(&fill, &write)),
        c(std::make_unique<QVPCudaCollector>("CUDACollector", h, options)) {}
  std::vector<TraceRecord> take() { return TakeRecords(h.get(), &fill, &write); }
  QVPQueue<QVPBuffer> fill;
  QVPQueue<QVPBuffer> write;
  std::shared_ptr<QVPBufferRecordHelper> h;
  std::unique_ptr<QVPCudaCollector> c;
};

// The CUPTI control calls (not timestamps, record walks or result texts) of
// this process since log entry `from`, as op codes.
std::vector<int> ControlOps(uint64_t from = 0) {
  std::vector<int> ops;
  for (const FakeCuptiCall& c : fake_cupti::Log(from)) {
    if (c.pid != getpid() || c.op >= FAKE_CUPTI_NUM_OPS) continue;
    if (c.op == FAKE_CUPTI_OP_GET_TIMESTAMP || c.op == FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD ||
        c.op == FAKE_CUPTI_OP_GET_RESULT_STRING) {
      continue;
    }
    ops.push_back(c.op);
  }
  return ops;
}

std::vector<uint64_t> KindsOf(int op, uint64_t from = 0) {
  std::vector<uint64_t> kinds;
  for (const FakeCuptiCall& c : fake_cupti::Calls(op, from)) kinds.push_back(c.arg[0]);
  return kinds;
}

std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& l : ParseLogLinesOrFail(err.substr(0, err.find("Stalled")))) {
    if (l.level == "ERROR") out.push_back(l.message);
  }
  return out;
}

const std::vector<uint64_t> kAllKinds = {3, 9, 4, 5, 1, 2, 11, 38};

TEST(CudaCollectorTest, StartSubscribesFirstAndStopUndoesEverything) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    unsetenv("QVP_CUDA_CONFIG");
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    const std::vector<int> start = ControlOps();
    ASSERT_GE(start.size(), 3u);
    EXPECT_EQ(start[0], FAKE_CUPTI_OP_SUBSCRIBE);
    EXPECT_EQ(start[1], FAKE_CUPTI_OP_ENABLE_DOMAIN);
    EXPECT_EQ(start[2], FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS);
    EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_ENABLE), kAllKinds);
    EXPECT_TRUE(FAKE_CUPTI(fake_cupti_domain_enabled)(CUPTI_CB_DOMAIN_DRIVER_API));
    const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    const std::vector<int> stop = ControlOps(mark);
    ASSERT_EQ(stop.size(), 11u);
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
    EXPECT_EQ(rig.c->own_helper_count(), 0u);
    ASSERT_EQ(rig.c->record_helpers().size(), 1u);
    EXPECT_EQ(rig.c->record_helpers()[0], rig.h);
  }));
}

TEST(CudaCollectorTest, CaptureMaskSelectsKindsAndDomain) {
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
    EXPECT_TRUE(RunInChild([&c] {
      fake_cupti::ScopedReset reset;
      setenv("QVP_CUDA_CONFIG", c.mask, 1);
      Rig rig;
      ASSERT_TRUE(rig.c->start_profiling().ok());
      EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_ENABLE), c.kinds);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_domain_enabled)(CUPTI_CB_DOMAIN_DRIVER_API) != 0, c.domain);
      EXPECT_TRUE(FAKE_CUPTI(fake_cupti_callbacks_registered)());
      ASSERT_TRUE(rig.c->stop_profiling().ok());
      EXPECT_EQ(KindsOf(FAKE_CUPTI_OP_ACTIVITY_DISABLE), c.kinds);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_UNSUBSCRIBE), 1u);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL), 1u);
    })) << c.mask;
  }
}

TEST(CudaCollectorTest, AFailedSubscribeLogsOnceAndLeavesNothingBehind) {
  // 39: another tool owns CUPTI; 999 unknown error; 12345 a code CUPTI does
  // not know (its text comes from the fallback).
  for (uint32_t code : {39u, 999u, 12345u}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [code] {
          fake_cupti::ScopedReset reset;
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, code, 1);
          if (code == 12345u) {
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
    const auto errors = ErrorLines(err);
    ASSERT_EQ(errors.size(), 1u) << err;
    const std::string want =
        "GPU activity is not recorded: Cupti call cuptiSubscribe(&m_subscriber, "
        "(CUpti_CallbackFunc)trace_callback, this) failed with ";
    EXPECT_EQ(errors[0].substr(0, want.size()), want);
    if (code == 12345u) {
      EXPECT_EQ(errors[0].substr(want.size()), "CUPTI result 12345");
    }
  }
}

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
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_ENABLE_DOMAIN), 1u);
      },
      &err));
  const auto errors = ErrorLines(err);
  ASSERT_EQ(errors.size(), 2u) << err;
  EXPECT_EQ(errors[0].find("Cupti call cuptiEnableDomain(1, m_subscriber, "
                           "CUPTI_CB_DOMAIN_DRIVER_API) failed with "),
            0u);
  EXPECT_EQ(errors[1].find("Cupti call cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL) failed "
                           "with "),
            0u);
}

TEST(CudaCollectorTest, PoolHandsOutTwentyBuffersInAddressOrder) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_EQ(rig.c->activity_stride(), 5242896u);
    const char* base = static_cast<const char*>(rig.c->activity_block());
    for (int i = 0; i < 20; ++i) {
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      ASSERT_EQ(reinterpret_cast<const char*>(b), base + i * 5242896 + 16) << i;
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_buffer_size)(b), 5242880u);
    }
    // Log entries of the requests: capacity 5 MiB, no record limit.
    for (const FakeCuptiCall& c : fake_cupti::Calls(FAKE_CUPTI_EV_BUFFER_REQUESTED_DONE)) {
      EXPECT_EQ(c.arg[1], 5242880u);
      EXPECT_EQ(c.arg[2], 0u);
    }
    // The 21st waits (the rotator runs), then gets none.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(0), nullptr);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 1u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 0u);
  }));
}

// With the pool empty, a request waits for the buffer that a running but
// held-up rotator returns, also when that takes longer than a tenth of a
// second (the rotator is held in the walk of a buffer here, as it is held
// by the writer's back-pressure in a real run). The request's bound is
// raised far above the hold, so that a loaded machine's scheduling cannot
// make it give up first.
TEST(CudaCollectorTest, ARequestWaitsForAHeldUpRotator) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    QVPCudaCollector::set_request_wait_for_testing(std::chrono::seconds(60));
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    std::vector<uint8_t*> held;
    for (int i = 0; i < 20; ++i) held.push_back(FAKE_CUPTI(fake_cupti_request_buffer)(0));
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_append_sample)(held[0], CUPTI_ACTIVITY_KIND_MEMSET, 1,
                                                   nullptr),
              0);
    FAKE_CUPTI(fake_cupti_latch_arm)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, FAKE_CUPTI_ANY, 1);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[0]), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_latch_wait)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 1, 30000),
              1);
    FAKE_CUPTI(fake_cupti_request_buffers_async)(1, 0);
    while (FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_EV_BUFFER_REQUESTED) < 21) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FAKE_CUPTI(fake_cupti_latch_release)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_own_thread_wait_idle)(30000), 1);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_requests_declined)(), 0u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffer)(19), held[0]);
    EXPECT_EQ(QVPCudaCollector::buffer_counters().refused, 0u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_TRUE(rig.c->losses_since_start().empty());
    EXPECT_EQ(WithWord(rig.take(), 0x10002006u).size(), 1u);
  }));
}

// Only a library of CUPTI 13's API (13yyzz) is used; another version gives
// one ERROR line and no CUPTI call.
TEST(CudaCollectorTest, OnlyALibraryOfCupti13IsUsed) {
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
    EXPECT_EQ(errors[0], "GPU activity is not recorded: libcupti.so.13 has CUPTI API version " +
                             std::to_string(c.version) + ", not CUPTI 13's");
  }
}

TEST(CudaCollectorTest, APoolThatCannotBeAllocatedMakesCaptureUnavailable) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        QVPCudaOptions options;
        options.activity_buffer_size = SIZE_MAX / 4;  // 20 of them cannot exist
        Rig rig(options);
        EXPECT_EQ(rig.c->free_buffers(), 0u);
        ASSERT_TRUE(rig.c->start_profiling().ok());
        EXPECT_FALSE(rig.c->cupti_on());
        EXPECT_TRUE(ControlOps().empty());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
        EXPECT_TRUE(ControlOps().empty());
      },
      &err));
  EXPECT_EQ(ErrorLines(err).size(), 1u) << err;
}

TEST(CudaCollectorTest, TwentyBuffersAccountedForThroughStartSuspendResumeStop) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    auto accounted = [&rig] {
      return rig.c->free_buffers() + rig.c->completed_buffers() +
             FAKE_CUPTI(fake_cupti_outstanding_buffers)();
    };
    // While the rotator runs, a buffer it is converting is in none of the
    // three places for a moment: the count must come back to 20 once the
    // rotator has let go of it (bounded wait).
    auto eventually_accounted = [&accounted] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (accounted() != 20u && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return accounted();
    };
    EXPECT_EQ(accounted(), 20u);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    std::vector<uint8_t*> held;
    for (int i = 0; i < 6; ++i) held.push_back(FAKE_CUPTI(fake_cupti_request_buffer)(0));
    FAKE_CUPTI(fake_cupti_append_sample)(held[0], CUPTI_ACTIVITY_KIND_MEMSET, 1, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[0]), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[1]), 0);  // empty
    EXPECT_EQ(eventually_accounted(), 20u);
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    EXPECT_EQ(accounted(), 20u);
    // Completed while suspended: they wait for the next rotator.
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(held[2]), 0);
    EXPECT_EQ(rig.c->completed_buffers(), 1u);
    ASSERT_TRUE(rig.c->resume_profiling().ok());
    EXPECT_EQ(eventually_accounted(), 20u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_late_callbacks)(), 0u);
    EXPECT_EQ(WithWord(rig.take(), 0x10002006u).size(), 1u);
  }));
}

TEST(CudaCollectorTest, BadCompletionsKeepTheTwentyBuffersInCirculation) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    ASSERT_TRUE(rig.c->suspend_profiling().ok());  // nothing converts meanwhile
    uint8_t* zero = FAKE_CUPTI(fake_cupti_request_buffer)(0);
    uint8_t* over = FAKE_CUPTI(fake_cupti_request_buffer)(0);
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(over, nullptr);
    FAKE_CUPTI(fake_cupti_append_sample)(over, CUPTI_ACTIVITY_KIND_MEMCPY, 1, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer_with)(zero, 0), 0);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer_with)(over, 5242881), 0);
    FAKE_CUPTI(fake_cupti_append_sample)(FAKE_CUPTI(fake_cupti_foreign_buffer)(),
                                         CUPTI_ACTIVITY_KIND_MEMCPY, 2, nullptr);
    ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_foreign)(
                  FAKE_CUPTI(fake_cupti_record_size)(CUPTI_ACTIVITY_KIND_MEMCPY)),
              0);
    const auto counters = QVPCudaCollector::buffer_counters();
    EXPECT_EQ(counters.foreign, 1u);
    EXPECT_EQ(counters.bad_size, 1u);
    EXPECT_EQ(rig.c->free_buffers() + rig.c->completed_buffers(), 20u);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    EXPECT_EQ(rig.c->free_buffers(), 20u);
    // Neither the oversized nor the foreign buffer was walked.
    EXPECT_TRUE(rig.take().empty());
  }));
}

TEST(CudaCollectorTest, StopConvertsWhatTheForcedFlushCompletes) {
  // With a rotator running, and after a suspend (no rotator).
  for (bool suspended : {false, true}) {
    EXPECT_TRUE(RunInChild([suspended] {
      fake_cupti::ScopedReset reset;
      Rig rig;
      ASSERT_TRUE(rig.c->start_profiling().ok());
      if (suspended) {
        ASSERT_TRUE(rig.c->suspend_profiling().ok());
      }
      uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      uint8_t* b = FAKE_CUPTI(fake_cupti_request_buffer)(0);
      for (uint64_t seed = 1; seed <= 10; ++seed) {
        FAKE_CUPTI(fake_cupti_append_sample)(seed % 2 ? a : b, CUPTI_ACTIVITY_KIND_MEMCPY, seed,
                                             nullptr);
      }
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_KERNEL, 11, "k");
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_CONTEXT, 12, nullptr);
      FAKE_CUPTI(fake_cupti_append_sample)(b, CUPTI_ACTIVITY_KIND_NAME, 13, nullptr);
      FAKE_CUPTI(fake_cupti_append_sample)(b, 50, 14, nullptr);
      ASSERT_TRUE(rig.c->stop_profiling().ok());
      // Everything is in the write queue when stop returns.
      const auto recs = TakeRecords(nullptr, &rig.fill, &rig.write);
      std::multiset<uint64_t> starts;
      for (const auto& r : recs) {
        if ((r.event_word & 0xFFF) == cudaevent::MEMCOPY) starts.insert(r.timestamp);
      }
      EXPECT_EQ(starts.size(), 10u);
      for (uint64_t seed = 1; seed <= 10; ++seed) EXPECT_EQ(starts.count(seed * 1000), 1u);
      EXPECT_EQ(WithWord(recs, 0x10000001u).size(), 1u);
      EXPECT_EQ(WithWord(recs, 0x10000000u).size(), 1u);
      EXPECT_EQ(recs.size(), 12u);
      EXPECT_EQ(rig.c->free_buffers(), 20u);
    })) << suspended;
  }
}

TEST(CudaCollectorTest, RecordWalkErrorsAreLoggedAndEndInTheBuffer) {
  // Failing once: the walk goes on. Failing for good (the real library
  // repeats 21 with the record pointer unchanged): the walk ends.
  for (int times : {1, -1}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [times] {
          fake_cupti::ScopedReset reset;
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
          for (uint64_t seed = 1; seed <= 3; ++seed) {
            FAKE_CUPTI(fake_cupti_append_sample)(a, CUPTI_ACTIVITY_KIND_MEMSET, seed, nullptr);
          }
          ASSERT_EQ(FAKE_CUPTI(fake_cupti_complete_buffer)(a), 0);
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 21, times);
          ASSERT_TRUE(rig.c->stop_profiling().ok());
          FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD, 0, 0);
          EXPECT_EQ(rig.take().size(), times == 1 ? 3u : 0u);
          EXPECT_EQ(rig.c->free_buffers(), 20u);
        },
        &err, 60))
        << times;
    const auto errors = ErrorLines(err);
    ASSERT_EQ(errors.size(), 1u) << err;
    EXPECT_EQ(errors[0].find("Cupti call status failed with "), 0u) << errors[0];
  }
}

TEST(CudaCollectorTest, DriverCallsAreRecordedWithTheirNames) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    FAKE_CUPTI(fake_cupti_set_timestamp)(1000, 10);
    set_backtrace_for_testing([](void** buf, int) {
      for (int i = 0; i < 3; ++i) buf[i] = reinterpret_cast<void*>(0x100 + i);
      return 3;
    });
    Rig rig;
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 70), 3);
    for (uint32_t skipped : {16u, 85u, 451u}) {
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(skipped, "cuSkipped", 0), 3);
    }
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 71), 3);
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(20, nullptr, 72), 3);
    ASSERT_TRUE(rig.c->stop_profiling().ok());
    // After the stop nothing is called back any more.
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_driver_call)(307, "cuLaunchKernel", 73), 0);
    set_backtrace_for_testing(nullptr);
    const auto recs = rig.take();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].event_word, 0x10001000u);
    EXPECT_EQ(qvprof_test::NameOf(recs[0]), "cuLaunchKernel");
    EXPECT_EQ(recs[1].event_word, 0x10000009u);
    EXPECT_EQ(recs[1].timestamp, recs[0].timestamp);
    EXPECT_EQ(recs[1].pid, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(recs[1].call_chain.size(), 2u);
    EXPECT_EQ(recs[1].call_chain[1].to, 0u);
    const auto cb = qvprof_test::PayloadAs<cudaevent::callback>(recs[1]);
    EXPECT_GT(cb.end, recs[1].timestamp);
    EXPECT_EQ(cb.cbid, 307u);
    EXPECT_EQ(cb.correlationId, 70u);
    EXPECT_EQ(recs[2].event_word, 0x10000009u);
    EXPECT_EQ(qvprof_test::PayloadAs<cudaevent::callback>(recs[2]).funcNameId, cb.funcNameId);
    EXPECT_EQ(qvprof_test::NameOf(recs[3]), "Unknown");
    EXPECT_EQ(qvprof_test::PayloadAs<cudaevent::callback>(recs[4]).funcNameId, cb.funcNameId + 1);
  }));
}

// A clock the test moves.
class ManualClock : public Env {
 public:
  uint64_t NowWallNanos() override { return now.load(); }
  std::atomic<uint64_t> now{1700000000000000000ull};
};

// QVP_CUDA_CONFIG is read at every start; a text that is not a number is
// warned about at the first start that reads it, and again only once the
// text has changed.
TEST(CudaCollectorTest, CaptureMaskWarningIsNotRepeatedAtEveryStart) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        setenv("QVP_CUDA_CONFIG", "0xff", 1);
        Rig rig;
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        }
        setenv("QVP_CUDA_CONFIG", "-17", 1);
        for (int i = 0; i < 2; ++i) {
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
  EXPECT_EQ(qvprof_test::CountOccurrences(err, "LOG(WARNING)"), 2u) << err;
}

// Waits (bounded) until the collector has switched CUPTI off.
bool WaitCuptiOff(QVPCudaCollector* c) {
  for (int i = 0; i < 20000; ++i) {
    if (!c->cupti_on()) return true;
    usleep(1000);
  }
  return false;
}

TEST(CudaCollectorTest, CaptureLimitEndsTheCaptureAndRefusesLaterStarts) {
  struct Case {
    const char* limit;
    uint64_t advance_ns;  // clock moved after the start
    const char* refusal;
  } cases[] = {
      {"0", 0, "Capture beyond time threshold of 0 is not possible!"},
      {"1", 1000000000, "Capture beyond time threshold of 1 is not possible!"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(RunInChild([&c] {
      fake_cupti::ScopedReset reset;
      setenv("QVP_CAPTURE_LIMIT_SECONDS", c.limit, 1);
      ManualClock clock;
      QVPCudaOptions options;
      options.env = &clock;
      Rig rig(options);
      ASSERT_TRUE(rig.c->start_profiling().ok());
      clock.now += c.advance_ns;
      rig.c->wake_time_limiter();
      ASSERT_TRUE(WaitCuptiOff(rig.c.get()));
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
      const Status s = rig.c->start_profiling();
      EXPECT_EQ(s.code(), error::UNSUPPORTED);
      EXPECT_EQ(s.message(), c.refusal);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_SUBSCRIBE), 1u);
      // A stop after the limit ended the capture touches nothing.
      const uint64_t mark = FAKE_CUPTI(fake_cupti_log_size)();
      EXPECT_TRUE(rig.c->stop_profiling().ok());
      EXPECT_TRUE(ControlOps(mark).empty());
    })) << c.limit;
  }
}

// A limit that is not a number, or is negative, keeps the default window
// instead of closing it at once: a day later a new start is still allowed.
TEST(CudaCollectorTest, LimitThatIsNotANumberKeepsTheDefault) {
  struct Case {
    const char* limit;
    const char* warning;
  } cases[] = {
      {"abc",
       "Environment variable QVP_CAPTURE_LIMIT_SECONDS is not a decimal number: \"abc\"; "
       "using the default 315360000"},
      {"-1",
       "Environment variable QVP_CAPTURE_LIMIT_SECONDS cannot be negative: \"-1\"; using the "
       "default 315360000"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [&c] {
          fake_cupti::ScopedReset reset;
          setenv("QVP_CAPTURE_LIMIT_SECONDS", c.limit, 1);
          ManualClock clock;
          QVPCudaOptions options;
          options.env = &clock;
          Rig rig(options);
          ASSERT_TRUE(rig.c->start_profiling().ok());
          clock.now += 86400ull * 1000000000ull;
          rig.c->wake_time_limiter();
          ASSERT_TRUE(rig.c->stop_profiling().ok());
          const Status s = rig.c->start_profiling();
          EXPECT_TRUE(s.ok()) << s;
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err));
    EXPECT_EQ(qvprof_test::CountOccurrences(err, c.warning), 1u) << err;
    EXPECT_EQ(qvprof_test::CountOccurrences(err, "LOG(WARNING)"), 1u) << err;
  }
}

TEST(CudaCollectorTest, HugeLimitMeansNoLimit) {
  std::string err;
  EXPECT_TRUE(RunInChildCapturingStderr(
      [] {
        fake_cupti::ScopedReset reset;
        setenv("QVP_CAPTURE_LIMIT_SECONDS", "99999999999999999999", 1);
        Rig rig;
        ASSERT_TRUE(rig.c->start_profiling().ok());
        EXPECT_FALSE(rig.c->has_time_limiter());
        EXPECT_TRUE(rig.c->cupti_on());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
        ASSERT_TRUE(rig.c->start_profiling().ok());
        ASSERT_TRUE(rig.c->stop_profiling().ok());
      },
      &err));
  EXPECT_NE(err.find("QVP_CAPTURE_LIMIT_SECONDS=18446744073709551615 is beyond any "
                     "representable deadline"),
            std::string::npos)
      << err;
  EXPECT_EQ(qvprof_test::CountOccurrences(
                err, "Environment variable QVP_CAPTURE_LIMIT_SECONDS is out of range: "
                     "\"99999999999999999999\"; using the largest value it can hold, "
                     "18446744073709551615"),
            1u)
      << err;
}

TEST(CudaCollectorTest, SuspendAndResumeKeepTheCaptureLimit) {
  EXPECT_TRUE(RunInChild([] {
    fake_cupti::ScopedReset reset;
    setenv("QVP_CAPTURE_LIMIT_SECONDS", "10", 1);
    ManualClock clock;
    QVPCudaOptions options;
    options.env = &clock;
    Rig rig(options);
    ASSERT_TRUE(rig.c->start_profiling().ok());
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    EXPECT_FALSE(rig.c->has_time_limiter());
    EXPECT_TRUE(rig.c->cupti_on());
    // A start after the suspend: limiter back, no second subscription.
    ASSERT_TRUE(rig.c->start_profiling().ok());
    EXPECT_TRUE(rig.c->has_time_limiter());
    EXPECT_EQ(FAKE_CUPTI(fake_cupti_call_count)(FAKE_CUPTI_OP_SUBSCRIBE), 1u);
    ASSERT_TRUE(rig.c->suspend_profiling().ok());
    clock.now += 11000000000ull;
    ASSERT_TRUE(rig.c->resume_profiling().ok());
    ASSERT_TRUE(WaitCuptiOff(rig.c.get()));
    EXPECT_EQ(rig.c->start_profiling().code(), error::UNSUPPORTED);
  }));
}

TEST(CudaCollectorTest, AFailedThreadStartLeavesNothingBehind) {
  // The first thread of a start is the rotator's, the second the limiter's.
  for (int failing : {1, 2}) {
    EXPECT_TRUE(RunInChild([failing] {
      fake_cupti::ScopedReset reset;
      Rig rig;
      QVPCudaCollector::fail_thread_start_for_testing(failing);
      const Status s = rig.c->start_profiling();
      QVPCudaCollector::fail_thread_start_for_testing(0);
      EXPECT_EQ(s.code(), error::INSUFFICIENT_RESOURCES);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
      EXPECT_EQ(FAKE_CUPTI(fake_cupti_enabled_kind_count)(), 0u);
      EXPECT_FALSE(rig.c->cupti_on());
      EXPECT_FALSE(rig.c->has_time_limiter());
      ASSERT_TRUE(rig.c->start_profiling().ok());
      EXPECT_TRUE(rig.c->has_time_limiter());
      ASSERT_TRUE(rig.c->stop_profiling().ok());
    })) << failing;
  }
}

TEST(CudaCollectorTest, DestroyedInAnyStateCuptiIsOffFirst) {
  // 0 active, 1 suspended, 2 after a failed start, 3 never started.
  for (int state = 0; state < 4; ++state) {
    EXPECT_TRUE(RunInChild([state] {
      fake_cupti::ScopedReset reset;
      {
        Rig rig;
        if (state == 2) FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, 39, 1);
        if (state != 3) {
          ASSERT_TRUE(rig.c->start_profiling().ok());
        }
        if (state == 1) {
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          uint8_t* a = FAKE_CUPTI(fake_cupti_request_buffer)(0);
          FAKE_CUPTI(fake_cupti_append_sample)(a, CUPTI_ACTIVITY_KIND_MEMCPY, 1, nullptr);
        }
        rig.c.reset();
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_subscriber)(), nullptr);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_enabled_kind_count)(), 0u);
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_outstanding_buffers)(), 0u);
        // Destroyed while suspended, the collector still converts what the
        // forced flush completes.
        size_t copies = 0;
        for (const auto& r : rig.take()) copies += (r.event_word & 0xFFF) == cudaevent::MEMCOPY;
        EXPECT_EQ(copies, state == 1 ? 1u : 0u);
      }
      // A late request gets no buffer.
      if (FAKE_CUPTI(fake_cupti_callbacks_registered)()) {
        EXPECT_EQ(FAKE_CUPTI(fake_cupti_request_buffer)(FAKE_CUPTI_FORCE), nullptr);
      }
    })) << state;
  }
}

TEST(CudaCollectorTest, AForkedChildMakesNoCuptiCalls) {
  for (bool follow : {false, true}) {
    std::string err;
    EXPECT_TRUE(RunInChildCapturingStderr(
        [follow] {
          fake_cupti::ScopedReset reset;
          Rig rig;
          ASSERT_TRUE(rig.c->start_profiling().ok());
          ASSERT_TRUE(rig.c->suspend_profiling().ok());
          const pid_t child = fork();
          if (child == 0) {
            rig.c->after_fork_in_child();
            if (follow) {
              rig.c->start_profiling();
              rig.c->resume_profiling();
            }
            rig.c->stop_profiling();
            rig.c.reset();
            _exit(0);
          }
          ASSERT_TRUE(qvprof_test::WaitForChild(child, 60));
          EXPECT_EQ(fake_cupti::CountByPid(child), 0u);
          ASSERT_TRUE(rig.c->resume_profiling().ok());
          EXPECT_TRUE(rig.c->cupti_on());
          ASSERT_TRUE(rig.c->stop_profiling().ok());
        },
        &err))
        << follow;
    EXPECT_EQ(qvprof_test::CountOccurrences(err, "GPU activity is not recorded in forked children"),
              follow ? 1u : 0u)
        << err;
  }
}

}  // namespace
}  // namespace qvprofiler

#else

TEST(CudaCollectorTest, BuiltWithoutTheCudaToolkit) { GTEST_SKIP() << "GPU capture not built"; }

#endif
