// Driver API calls simulated by the fake CUPTI: a test makes it call the
// subscribed trace callback (fake_cupti_fire_callback), or one ENTER and
// one EXIT for a whole call (fake_cupti_driver_call), on the calling
// thread. Whether the callback may be called is decided under the model's
// mu (fake_cupti_state.h), before the latch of the call; the client is
// called without any lock of the fake held.
#include <cupti.h>
#include <string.h>

#include <mutex>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_latch.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_state.h"

namespace fake_cupti {
namespace {

bool TraceAllowed(uint32_t domain) {
  State& s = S();
  return s.subscriber != 0 && s.trace_callback != nullptr && domain < 32 &&
         (s.domains & (1u << domain)) != 0;
}

int FireCallback(uint32_t domain, uint32_t cbid, uint32_t site, const char* symbol,
                 uint32_t correlation_id, uint64_t* correlation_data) {
  State& s = S();
  CUpti_CallbackFunc callback;
  void* userdata;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!TraceAllowed(domain)) return 0;
    callback = s.trace_callback;
    userdata = s.userdata;
  }
  AtPoint(FAKE_CUPTI_EV_TRACE_CALLBACK, cbid);
  s.in_flight.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!TraceAllowed(domain)) s.late.fetch_add(1);
  }
  LogCall(FAKE_CUPTI_EV_TRACE_CALLBACK, 0, cbid, domain, site, correlation_id);
  CUpti_CallbackData data;
  memset(&data, 0, sizeof(data));
  data.callbackSite = static_cast<CUpti_ApiCallbackSite>(site);
  data.functionName = "cuFakeDriverFunction";
  data.symbolName = symbol;
  data.correlationData = correlation_data;
  data.correlationId = correlation_id;
  callback(userdata, static_cast<CUpti_CallbackDomain>(domain), cbid, &data);
  LogCall(FAKE_CUPTI_EV_TRACE_CALLBACK_DONE, 0, cbid, domain, site, correlation_id);
  s.in_flight.fetch_sub(1);
  return 1;
}

}  // namespace
}  // namespace fake_cupti

using fake_cupti::S;

extern "C" {

int fake_cupti_fire_callback(uint32_t domain, uint32_t cbid, uint32_t site, const char* symbol,
                             uint32_t correlation_id, uint64_t* correlation_data) {
  return fake_cupti::FireCallback(domain, cbid, site, symbol, correlation_id, correlation_data);
}

int fake_cupti_driver_call(uint32_t cbid, const char* symbol, uint32_t correlation_id) {
  if (correlation_id == 0) correlation_id = S().next_correlation.fetch_add(1);
  uint64_t slot = 0;
  int delivered = fake_cupti::FireCallback(CUPTI_CB_DOMAIN_DRIVER_API, cbid, CUPTI_API_ENTER,
                                           symbol, correlation_id, &slot);
  if (fake_cupti::FireCallback(CUPTI_CB_DOMAIN_DRIVER_API, cbid, CUPTI_API_EXIT, symbol,
                               correlation_id, &slot)) {
    delivered |= 2;
  }
  return delivered;
}

}  // extern "C"
