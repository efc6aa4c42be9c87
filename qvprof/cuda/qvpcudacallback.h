// The GPU collector's driver API callback: CUPTI calls trace_callback at the
// entry and exit of each driver API call of the traced domain. At the entry
// it keeps a timestamp in the call's correlation data; at the exit it walks
// the calling thread's stack and writes the call's records
// (write_api_call, qvpcudarecords.h) through the process-wide helper.
//
// Threads: application threads, inside their driver API calls. The callback
// marks itself with the core's exit guard (QVPCallScope), then reads the
// process-wide pointers (g_api, helper): once they are cleared, a late
// callback does nothing. Nothing may escape from it into CUPTI.
//
// Locks: none of its own; writing a call's records takes a record helper's
// buff_mutex and function_name_lock, one at a time (qvpcudarecords.h).
#pragma once

#include <cupti.h>

#include <atomic>

#include "qvprof/cuda/qvpcuptiapi.h"

namespace qvprofiler {

// The CUPTI table of the capture, for the callback: set once the collector
// has subscribed; null in a forked child and before the first subscription.
extern std::atomic<const CuptiApi*> g_api;

void CUPTIAPI trace_callback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                             const void* cbdata);

// The stack walker of the driver API callback (unw_backtrace); tests set
// their own. Null restores the default.
using BacktraceFn = int (*)(void** buffer, int size);
void set_backtrace_for_testing(BacktraceFn fn);

}  // namespace qvprofiler
