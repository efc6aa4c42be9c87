#include "qvprof/cuda/qvpcuptiapi.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "qvprof/utils/quoted.h"

namespace qvprofiler {

namespace {

std::atomic<const CuptiApi*> g_testing_api{nullptr};
std::atomic<const CuptiApi*> g_loaded_api{nullptr};
std::mutex g_load_mutex;

// The major version of the CUPTI API this file is built against. From
// CUPTI 13 on, API versions read xxyyzz with the major version in xx; the
// activity records of another major version have other sizes and layouts.
constexpr uint32_t kCuptiMajor = CUPTI_API_VERSION / 10000;

// Resolves one operation; false (with *why set) when the library lacks it.
template <typename F>
bool resolve(void* lib, const char* name, F* out, std::string* why) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    *why = std::string("the CUPTI library lacks ") + name;
    return false;
  }
  *out = reinterpret_cast<F>(sym);
  return true;
}

const CuptiApi* load(std::string* why, bool* missing_library) {
  void* lib = nullptr;
  const char* lib_name = nullptr;
  std::string errors;
  for (const char* name : {"libcupti.so.13", "libcupti.so"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    lib_name = name;
    if (lib != nullptr) break;
    const char* e = dlerror();
    if (!errors.empty()) errors += "; ";
    errors += e != nullptr ? e : name;
  }
  if (lib == nullptr) {
    *why = errors;
    *missing_library = true;
    return nullptr;
  }
  // The plain name may find a library of another major version, whose
  // records would be misread. Such a library stays loaded, as below.
  CUptiResult (*get_version)(uint32_t*) = nullptr;
  if (!resolve(lib, "cuptiGetVersion", &get_version, why)) return nullptr;
  uint32_t version = 0;
  const CUptiResult vr = get_version(&version);
  if (vr != CUPTI_SUCCESS) {
    *why = std::string(lib_name) + ": cuptiGetVersion failed with CUPTI result " +
           std::to_string(static_cast<int>(vr));
    return nullptr;
  }
  if (version / 10000 != kCuptiMajor) {
    *why = std::string(lib_name) + " has CUPTI API version " + std::to_string(version) +
           ", not CUPTI " + std::to_string(kCuptiMajor) + "'s";
    return nullptr;
  }
  // The table lives as long as the process: callbacks may use it until exit.
  auto* api = new CuptiApi();
  bool ok = resolve(lib, "cuptiActivityEnable", &api->ActivityEnable, why) &&
            resolve(lib, "cuptiActivityDisable", &api->ActivityDisable, why) &&
            resolve(lib, "cuptiSubscribe", &api->Subscribe, why) &&
            resolve(lib, "cuptiEnableDomain", &api->EnableDomain, why) &&
            resolve(lib, "cuptiUnsubscribe", &api->Unsubscribe, why) &&
            resolve(lib, "cuptiActivityRegisterCallbacks", &api->ActivityRegisterCallbacks, why) &&
            resolve(lib, "cuptiActivityFlushAll", &api->ActivityFlushAll, why) &&
            resolve(lib, "cuptiGetResultString", &api->GetResultString, why) &&
            resolve(lib, "cuptiGetTimestamp", &api->GetTimestamp, why) &&
            resolve(lib, "cuptiActivityGetNextRecord", &api->ActivityGetNextRecord, why);
  if (!ok) {
    // The library stays loaded: unloading one whose initialisers may have
    // started threads or registered handlers is not safe, and a later
    // dlopen finds it again at no cost.
    delete api;
    return nullptr;
  }
  return api;
}

}  // namespace

const CuptiApi* cupti_api(std::string* why, bool* missing_library) {
  *missing_library = false;
  if (const CuptiApi* t = g_testing_api.load()) return t;
  if (const CuptiApi* a = g_loaded_api.load()) return a;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (const CuptiApi* a = g_loaded_api.load()) return a;
  std::string reason;
  const CuptiApi* a = load(&reason, missing_library);
  if (a == nullptr) {
    *why = reason;
    return nullptr;
  }
  g_loaded_api.store(a);
  return a;
}

void set_cupti_api_for_testing(const CuptiApi* api) { g_testing_api.store(api); }

std::string cupti_result_text(const CuptiApi* api, CUptiResult result) {
  const char* text = nullptr;
  if (api != nullptr && api->GetResultString(result, &text) == CUPTI_SUCCESS &&
      text != nullptr) {
    // A text of the library: quoted, as it goes into log lines and statuses.
    return quoted_text(text);
  }
  return "CUPTI result " + std::to_string(static_cast<int>(result));
}

}  // namespace qvprofiler
