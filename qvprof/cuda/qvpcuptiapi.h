// The CUPTI operations the GPU collector uses, reached through one table
// that is filled from libcupti at run time. Nothing else in the profiler
// calls CUPTI: a process without the library imports and runs, and tests
// can put a table of their own in its place.
#pragma once

#include <cupti.h>

#include <string>

namespace qvprofiler {

struct CuptiApi {
  CUptiResult (*ActivityEnable)(CUpti_ActivityKind kind);
  CUptiResult (*ActivityDisable)(CUpti_ActivityKind kind);
  CUptiResult (*Subscribe)(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                           void* userdata);
  CUptiResult (*EnableDomain)(uint32_t enable, CUpti_SubscriberHandle subscriber,
                              CUpti_CallbackDomain domain);
  CUptiResult (*Unsubscribe)(CUpti_SubscriberHandle subscriber);
  CUptiResult (*ActivityRegisterCallbacks)(CUpti_BuffersCallbackRequestFunc requested,
                                           CUpti_BuffersCallbackCompleteFunc completed);
  CUptiResult (*ActivityFlushAll)(uint32_t flag);
  CUptiResult (*GetResultString)(CUptiResult result, const char** str);
  CUptiResult (*GetTimestamp)(uint64_t* timestamp);
  CUptiResult (*ActivityGetNextRecord)(uint8_t* buffer, size_t valid_size,
                                       CUpti_Activity** record);
};

// The table of the process: the testing table when one is set, else
// libcupti.so.13 (then libcupti.so) loaded on the first successful call and
// kept loaded. Null, with the reason in *why, when the library cannot be
// loaded (*missing_library set), lacks one of the operations or
// cuptiGetVersion, or reports an API version of another major version than
// the CUPTI headers it was built with; a later call tries again.
const CuptiApi* cupti_api(std::string* why, bool* missing_library);

// Replaces the library for cupti_api until reset with null. The table must
// outlive its use.
void set_cupti_api_for_testing(const CuptiApi* api);

// CUPTI's text for a result, escaped and bounded for a log line (quoted_text),
// or "CUPTI result <code>" when it has none.
std::string cupti_result_text(const CuptiApi* api, CUptiResult result);

}  // namespace qvprofiler
