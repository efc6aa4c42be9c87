/*
 * Records CUPTI's driver API calls: the entry callback keeps a timestamp in the call's correlation
 * data, and the exit callback drops a fixed set of driver calls, walks the calling thread's stack
 * and writes one record set per call. The CUPTI table and the stack walker are read from atomics
 * on every call, so clearing g_api or the helper turns any later callback into a no-op.
 */
#include "qvprof/cuda/qvpcudacallback.h"

#include <libunwind.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qvprof/cuda/qvpcudarecords.h"
#include "qvprof/qvpcallguard.h"

namespace qvprofiler {

std::atomic<const CuptiApi*> g_api{nullptr};

namespace {

// The driver API calls never recorded: cuCtxGetDevice, cuFuncGetAttribute,
// cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags.
constexpr CUpti_CallbackId kSkippedCallbacks[] = {16, 85, 451};

// Null means unw_backtrace; set_backtrace_for_testing swaps it at any time, and each call loads it
// once.
std::atomic<BacktraceFn> g_backtrace{nullptr};

int default_backtrace(void** buffer, int size) { return unw_backtrace(buffer, size); }

void OnDriverApiExit(const CuptiApi* api, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                     const CUpti_CallbackData* data) {
  uint64_t end_tsc = 0;
  // Taken before the skip check and the stack walk, so the call's end time leaves the walk's cost
  // out.
  api->GetTimestamp(&end_tsc);
  // The skip list holds driver API ids only; the same numbers in another domain are still
  // recorded.
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    for (CUpti_CallbackId skip : kSkippedCallbacks) {
      if (cbid == skip) return;
    }
  }
  QVPBufferRecordHelper* h = helper.load();
  if (h == nullptr) return;
  static_assert(sizeof(void*) == sizeof(uint64_t), "addresses are 64 bits");
  uint64_t btbuff[kMaxFrames];
  BacktraceFn bt = g_backtrace.load();
  int nstack = (bt != nullptr ? bt : default_backtrace)(reinterpret_cast<void**>(btbuff),
                                                        kMaxFrames);
  // The entry time kept by the entry callback; without correlation data, entry equals end and the
  // span is zero.
  const uint64_t entry = data->correlationData != nullptr ? *data->correlationData : end_tsc;
  const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  write_api_call(h, pid.load(), tid, static_cast<uint32_t>(domain), cbid, data->symbolName,
                 data->correlationId, entry, end_tsc, btbuff, nstack);
}

}  // namespace

void set_backtrace_for_testing(BacktraceFn fn) { g_backtrace.store(fn); }

void CUPTIAPI trace_callback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                             const void* cbdata) {
  (void)userdata;
  QVPCallScope scope;
  const CuptiApi* api = g_api.load();
  if (api == nullptr || cbdata == nullptr) return;
  const auto* data = static_cast<const CUpti_CallbackData*>(cbdata);
  try {
    if (data->callbackSite == CUPTI_API_ENTER) {
      uint64_t ts = 0;
      api->GetTimestamp(&ts);
      // Read back at the exit as the call's entry time.
      if (data->correlationData != nullptr) *data->correlationData = ts;
      return;
    }
    OnDriverApiExit(api, domain, cbid, data);
  } catch (...) {
    // Nothing may escape into CUPTI; the record is lost.
  }
}

}  // namespace qvprofiler
