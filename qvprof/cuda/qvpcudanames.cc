#include "qvprof/cuda/qvpcudanames.h"

#include <atomic>

#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/forkrebuild.h"

namespace qvprofiler {

std::mutex function_name_lock;
std::mutex kernel_name_lock;

// The tables are never destroyed: callbacks of other threads may still run
// while the process exits. The rotator thread makes them on first use,
// without a function-local static (qvprof/utils/firstuse.h).
namespace {
std::atomic<NameTable*> g_function_names{nullptr};
std::atomic<NameTable*> g_kernel_names{nullptr};
}  // namespace

NameTable& function_names() {
  return *made_on_first_use(g_function_names, [] { return new NameTable(); });
}
NameTable& kernel_names() {
  return *made_on_first_use(g_kernel_names, [] { return new NameTable(); });
}

NameLookup lookup_name(NameTable& table, std::mutex& lock, const char* key) {
  std::lock_guard<std::mutex> g(lock);
  auto it = table.try_emplace(key, NameEntry{static_cast<uint32_t>(table.size()), false}).first;
  const bool write = !it->second.written;
  it->second.written = true;
  return {it->second.id, write};
}

void unmark_name(NameTable& table, std::mutex& lock, const char* key) {
  std::lock_guard<std::mutex> g(lock);
  auto it = table.find(key);
  if (it != table.end()) it->second.written = false;
}

void renew_name_locks_in_child() {
  renew_in_child(function_name_lock);
  renew_in_child(kernel_name_lock);
}

}  // namespace qvprofiler
