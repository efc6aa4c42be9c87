// C++ access to the fake CUPTI's control functions (fake_cupti_control.h).
//
// The functions are resolved with dlopen("libcupti.so.13", RTLD_NOLOAD) and
// dlsym, so this works whether the test program links the fake or a parent
// process put it on LD_LIBRARY_PATH and something has loaded it:
//
//   FAKE_CUPTI(fake_cupti_set_result)(FAKE_CUPTI_OP_SUBSCRIBE, 39, -1);
//   fake_cupti::ScopedReset reset;          // reset now and at scope end
//   for (const FakeCuptiCall& c : fake_cupti::Log()) ...
//
// A function that cannot be resolved (the fake is not loaded, or the real
// library is) aborts the program with a message naming it.
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/fake_cupti/fake_cupti_control.h"

namespace fake_cupti {

// Handle of the already loaded fake, or nullptr.
inline void* Handle() {
  static std::atomic<void*> handle{nullptr};
  void* h = handle.load();
  if (h == nullptr) {
    h = dlopen("libcupti.so.13", RTLD_NOW | RTLD_NOLOAD);
    handle.store(h);
  }
  return h;
}

// 1 when the loaded libcupti.so.13 is the fake.
inline bool Loaded() { return Handle() != nullptr && dlsym(Handle(), "fake_cupti_is_fake") != nullptr; }

inline void* Symbol(const char* name) {
  void* handle = Handle();
  void* fn = handle != nullptr ? dlsym(handle, name) : nullptr;
  if (fn == nullptr) {
    fprintf(stderr, "fake CUPTI: cannot resolve %s (is the fake libcupti.so.13 loaded?)\n", name);
    abort();
  }
  return fn;
}

}  // namespace fake_cupti

// The control function `fn`, with its declared type, resolved once per use
// site.
#define FAKE_CUPTI(fn)                                                         \
  ([]() {                                                                      \
    static auto* const resolved =                                              \
        reinterpret_cast<decltype(&::fn)>(::fake_cupti::Symbol(#fn));          \
    return resolved;                                                           \
  }())

namespace fake_cupti {

// Resets the fake when constructed and when destroyed.
class ScopedReset {
 public:
  ScopedReset() { FAKE_CUPTI(fake_cupti_reset)(); }
  ~ScopedReset() { FAKE_CUPTI(fake_cupti_reset)(); }
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
};

// The complete entries of the log, in order (starting at entry `from`).
inline std::vector<FakeCuptiCall> Log(uint64_t from = 0) {
  std::vector<FakeCuptiCall> calls;
  const uint64_t n = FAKE_CUPTI(fake_cupti_log_size)();
  for (uint64_t i = from; i < n; ++i) {
    FakeCuptiCall c;
    if (FAKE_CUPTI(fake_cupti_log_get)(i, &c)) calls.push_back(c);
  }
  return calls;
}

// The entries of one op (any FakeCuptiOp code), in order.
inline std::vector<FakeCuptiCall> Calls(int op, uint64_t from = 0) {
  std::vector<FakeCuptiCall> out;
  for (const FakeCuptiCall& c : Log(from)) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Number of entries (of op, or of any op when op < 0) made by process pid.
inline size_t CountByPid(int pid, int op = -1) {
  size_t n = 0;
  for (const FakeCuptiCall& c : Log()) {
    if (c.pid == pid && (op < 0 || c.op == op)) ++n;
  }
  return n;
}

// A CUPTI record structure T (e.g. CUpti_ActivityKernel10) as
// fake_cupti_make_record builds it for kind and seed; change fields, then
// Append it. Aborts when T is not the size of kind's record.
template <typename T>
T MakeRecord(uint32_t kind, uint64_t seed, const char* name = nullptr) {
  T record;
  std::memset(&record, 0, sizeof(record));
  if (FAKE_CUPTI(fake_cupti_make_record)(kind, seed, name, &record, sizeof(record)) !=
      sizeof(T)) {
    fprintf(stderr, "fake CUPTI: the record of kind %u is not %zu bytes\n", kind, sizeof(T));
    abort();
  }
  return record;
}

// Appends a record to an outstanding buffer (nullptr: the newest) or the
// foreign area; the result of fake_cupti_append_record.
template <typename T>
int Append(uint8_t* buffer, const T& record) {
  return FAKE_CUPTI(fake_cupti_append_record)(buffer, &record, sizeof(record));
}

// Runs body(thread_index) on `threads` new threads at once and joins them:
// e.g. driver API calls from many threads, each calling
// fake_cupti_driver_call in a loop.
inline void OnThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
  for (std::thread& t : pool) t.join();
}

// Reads the log file written by a program that ran with FAKE_CUPTI_LOG_FILE
// set. Empty when the file is missing or not a fake CUPTI log.
inline std::vector<FakeCuptiCall> ReadLogFile(const char* path) {
  std::vector<FakeCuptiCall> calls;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return calls;
  FakeCuptiLogFileHeader header;
  if (fread(&header, sizeof(header), 1, f) == 1 &&
      __builtin_memcmp(header.magic, "FAKECUPT", 8) == 0 &&
      header.entry_size == sizeof(FakeCuptiCall)) {
    const uint64_t n = header.next < header.capacity ? header.next : header.capacity;
    for (uint64_t i = 0; i < n; ++i) {
      FakeCuptiCall c;
      if (fread(&c, sizeof(c), 1, f) != 1) break;
      if (c.ready) calls.push_back(c);
    }
  }
  fclose(f);
  return calls;
}

}  // namespace fake_cupti
