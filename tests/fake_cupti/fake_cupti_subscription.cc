// The fake CUPTI's subscription: cuptiSubscribe, cuptiEnableDomain and
// cuptiUnsubscribe on the model (one subscription at a time, its callback,
// user data and enabled domains), and the control functions that report
// it. Any thread; each call takes the model's mu (fake_cupti_state.h) for
// its change only, after the latch at its entry.
#include <cupti.h>

#include <mutex>

#include "tests/fake_cupti/fake_cupti_control.h"
#include "tests/fake_cupti/fake_cupti_latch.h"
#include "tests/fake_cupti/fake_cupti_log.h"
#include "tests/fake_cupti/fake_cupti_state.h"

using fake_cupti::AtPoint;
using fake_cupti::Forced;
using fake_cupti::LogCall;
using fake_cupti::S;
using fake_cupti::State;

extern "C" {

// Each successful subscription gets a fresh handle and starts with no domains enabled. A second
// subscribe while one is held fails with the multiple-subscribers error and leaves *subscriber
// untouched.
CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber,
                                    CUpti_CallbackFunc callback, void* userdata) {
  // The latch runs before the lock is taken, so a test can hold a caller here without blocking
  // other threads that use the model.
  AtPoint(FAKE_CUPTI_OP_SUBSCRIBE, reinterpret_cast<uintptr_t>(subscriber));
  // A forced non-success result skips every check and change below, and that forced result is what
  // gets logged and returned.
  uint32_t r = Forced(FAKE_CUPTI_OP_SUBSCRIBE);
  uintptr_t stored = 0;
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (subscriber == nullptr) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else if (s.subscriber != 0) {
      r = CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    } else {
      // handles_made is bumped before use, so the first handle is 0x5b000040 and the next is
      // 0x5b000080. A handle is never reused, so a stale handle from an earlier subscription fails
      // the comparisons in cuptiEnableDomain and cuptiUnsubscribe.
      stored = 0x5b000000u + 0x40u * static_cast<uintptr_t>(++s.handles_made);
      s.subscriber = stored;
      s.trace_callback = callback;
      s.userdata = userdata;
      s.domains = 0;
      *subscriber = reinterpret_cast<CUpti_SubscriberHandle>(stored);
    }
  }
  // stored stays 0 on every failure path, so the log shows which calls produced a handle.
  LogCall(FAKE_CUPTI_OP_SUBSCRIBE, r, reinterpret_cast<uintptr_t>(subscriber),
          reinterpret_cast<uintptr_t>(callback), reinterpret_cast<uintptr_t>(userdata), stored);
  return static_cast<CUptiResult>(r);
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
  AtPoint(FAKE_CUPTI_OP_ENABLE_DOMAIN, enable);
  uint32_t r = Forced(FAKE_CUPTI_OP_ENABLE_DOMAIN);
  const uintptr_t handle = reinterpret_cast<uintptr_t>(subscriber);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Only the current handle is accepted. The domain must lie strictly between the invalid marker
    // and the domain count, which also keeps the shift below in range.
    if (handle == 0 || handle != s.subscriber || domain <= CUPTI_CB_DOMAIN_INVALID ||
        domain >= CUPTI_CB_DOMAIN_SIZE) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else if (enable != 0) {
      s.domains |= 1u << domain;
    } else {
      s.domains &= ~(1u << domain);
    }
  }
  LogCall(FAKE_CUPTI_OP_ENABLE_DOMAIN, r, enable, handle, domain);
  return static_cast<CUptiResult>(r);
}

// Clears only the subscription fields; enabled activity kinds, buffer callbacks and held buffers
// are left as they are.
CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
  const uintptr_t handle = reinterpret_cast<uintptr_t>(subscriber);
  AtPoint(FAKE_CUPTI_OP_UNSUBSCRIBE, handle);
  uint32_t r = Forced(FAKE_CUPTI_OP_UNSUBSCRIBE);
  if (r == CUPTI_SUCCESS) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (handle == 0 || handle != s.subscriber) {
      r = CUPTI_ERROR_INVALID_PARAMETER;
    } else {
      s.subscriber = 0;
      s.trace_callback = nullptr;
      s.userdata = nullptr;
      s.domains = 0;
    }
  }
  LogCall(FAKE_CUPTI_OP_UNSUBSCRIBE, r, handle);
  return static_cast<CUptiResult>(r);
}

void* fake_cupti_subscriber(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return reinterpret_cast<void*>(S().subscriber);
}

void* fake_cupti_subscriber_callback(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return reinterpret_cast<void*>(S().trace_callback);
}

void* fake_cupti_subscriber_userdata(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().userdata;
}

int fake_cupti_domain_enabled(uint32_t domain) {
  std::lock_guard<std::mutex> lock(S().mu);
  // The bound check keeps the shift defined for any domain value the caller passes. With no
  // subscriber the answer is 0 whatever the domain bits hold.
  return S().subscriber != 0 && domain < 32 && (S().domains & (1u << domain)) != 0;
}

}  // extern "C"
