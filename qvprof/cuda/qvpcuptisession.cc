/*
 * Opens and closes the collector's CUPTI session: loading the operation table, subscribing the
 * driver API callback, registering the activity buffer callbacks and enabling the activity kinds
 * chosen by the capture flags. The success of each step is kept in m_subscribed, m_domain_enabled
 * and m_enabled_kinds, so disable_cupti_locked undoes only what enable_cupti_locked achieved
 * before it flushes CUPTI's buffers. Both run with m_lock held.
 */
#include "qvprof/cuda/qvpcuptisession.h"

#include <string>

#include "qvprof/cuda/qvpactivitypool.h"
#include "qvprof/cuda/qvpcudacallback.h"
#include "qvprof/cuda/qvpcudacollector.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

// Text of the subscribe call for its failure line, which carries the not-recorded prefix and so is
// logged directly rather than through log_if_cupti_failed.
const char kSubscribeText[] =
    "cuptiSubscribe(&m_subscriber, (CUpti_CallbackFunc)trace_callback, this)";

// The activity kinds of the capture flags, in the order they are enabled
// and disabled, with their call texts.
struct KindFlag {
  uint64_t flag;
  CUpti_ActivityKind kind;
  const char* enable_text;
  const char* disable_text;
};
// Stringizes the kind: QVP_KIND(A_SYNC, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION) gives the text
// cuptiActivityEnable(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION) and its disable counterpart.
#define QVP_KIND(flag, kind)                                                    \
  {                                                                             \
    flag, kind, "cuptiActivityEnable(" #kind ")", "cuptiActivityDisable(" #kind ")" \
  }
const KindFlag kKindFlags[] = {
    QVP_KIND(A_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL),
    QVP_KIND(A_CONTEXT, CUPTI_ACTIVITY_KIND_CONTEXT),
    QVP_KIND(A_DRIVER, CUPTI_ACTIVITY_KIND_DRIVER),
    QVP_KIND(A_RUNTIME, CUPTI_ACTIVITY_KIND_RUNTIME),
    QVP_KIND(A_MEMCOPY, CUPTI_ACTIVITY_KIND_MEMCPY),
    QVP_KIND(A_MEMSET, CUPTI_ACTIVITY_KIND_MEMSET),
    QVP_KIND(A_NAME, CUPTI_ACTIVITY_KIND_NAME),
    QVP_KIND(A_SYNC, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION),
};
#undef QVP_KIND

// Makes one CUPTI call through `api`; when it fails, logs "Cupti call " +
// text + " failed with " + CUPTI's text for the result. True on success.
bool log_if_cupti_failed(const CuptiApi* api, CUptiResult result, const char* text) {
  if (result == CUPTI_SUCCESS) return true;
  LOG(ERROR) << "Cupti call " << text << " failed with " << cupti_result_text(api, result);
  return false;
}
// The call expression is evaluated as an argument before log_if_cupti_failed runs, which only
// judges its result.
#define LOG_IF_CUPTI_FAILED(api, call, text) log_if_cupti_failed((api), (call), (text))

}  // namespace

void QVPCudaCollector::enable_cupti_locked() {
  std::string why;
  bool missing_library = false;
  const CuptiApi* api = cupti_api(&why, &missing_library);
  // Without a table, m_api is left unchanged and nothing is subscribed or enabled.
  if (api == nullptr) {
    if (missing_library) {
      LOG(ERROR) << kGpuNotRecorded << kNoCuptiLibrary;
      VLOG(1) << "Loading libcupti failed: " << quoted_text(why);
    } else {
      LOG(ERROR) << kGpuNotRecorded << quoted_text(why);
    }
    return;
  }
  m_api = api;
  std::string warning;
  // Read at every enable; a warning is logged only when it differs from the previous enable's, so
  // repeated starts with the same bad value log it once.
  m_current_config =
      get_env_value_as<uint64_t>("QVP_CUDA_CONFIG", DEFAULT_CUPTI_CONFIG, &warning);
  if (!warning.empty() && warning != m_config_warning) LOG(WARNING) << warning;
  m_config_warning = warning;
  // Subscribing comes first: when another tool owns CUPTI, nothing of ours
  // may be left in its session.
  CUpti_SubscriberHandle handle = nullptr;
  const CUptiResult r = api->Subscribe(&handle, (CUpti_CallbackFunc)trace_callback, this);
  if (r != CUPTI_SUCCESS) {
    LOG(ERROR) << kGpuNotRecorded << "Cupti call " << kSubscribeText << " failed with "
               << cupti_result_text(api, r);
    return;
  }
  // Published only after a successful subscribe.
  g_api.store(api);
  m_subscriber = handle;
  m_subscribed = true;
  // Driver API callbacks are enabled only with CB_DRIVER, and the result decides whether disable
  // turns the domain off again.
  if ((m_current_config & CB_DRIVER) != 0) {
    m_domain_enabled =
        LOG_IF_CUPTI_FAILED(api, api->EnableDomain(1, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API),
              "cuptiEnableDomain(1, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API)");
  }
  // A failed registration is only logged, and the kinds are still enabled.
  LOG_IF_CUPTI_FAILED(api, api->ActivityRegisterCallbacks(bufferRequested, bufferCompleted),
        "cuptiActivityRegisterCallbacks(bufferRequested, bufferCompleted)");
  for (const KindFlag& k : kKindFlags) {
    if ((m_current_config & k.flag) == 0) continue;
    // Only kinds whose enable succeeded are recorded. Example: a config with A_KERNEL and A_MEMSET
    // whose memset enable fails leaves m_enabled_kinds equal to A_KERNEL.
    if (LOG_IF_CUPTI_FAILED(api, api->ActivityEnable(k.kind), k.enable_text)) m_enabled_kinds |= k.flag;
  }
}

void QVPCudaCollector::disable_cupti_locked() {
  // Without a subscription nothing was enabled, so a repeated or failed-start disable does
  // nothing.
  if (!m_subscribed) return;
  const CuptiApi* api = m_api;
  if (m_domain_enabled && m_subscriber != nullptr) {
    LOG_IF_CUPTI_FAILED(api, api->EnableDomain(0, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API),
          "cuptiEnableDomain(0, m_subscriber, CUPTI_CB_DOMAIN_DRIVER_API)");
  }
  m_domain_enabled = false;
  if (m_subscriber != nullptr) LOG_IF_CUPTI_FAILED(api, api->Unsubscribe(m_subscriber), "cuptiUnsubscribe(m_subscriber)");
  m_subscriber = nullptr;
  for (const KindFlag& k : kKindFlags) {
    if ((m_enabled_kinds & k.flag) != 0) LOG_IF_CUPTI_FAILED(api, api->ActivityDisable(k.kind), k.disable_text);
  }
  m_enabled_kinds = 0;
  // The flush comes after the kinds are disabled, so CUPTI hands its remaining buffers to
  // bufferCompleted with no new activity records being added.
  LOG_IF_CUPTI_FAILED(api, api->ActivityFlushAll(1), "cuptiActivityFlushAll(1)");
  m_subscribed = false;
}

}  // namespace qvprofiler
