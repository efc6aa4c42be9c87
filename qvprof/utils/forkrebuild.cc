/*
 * Parks abandoned heap objects in a fixed static array at slots handed out by an atomic counter,
 * so recording takes no lock and allocates nothing beyond the moved string.
 */
#include "qvprof/utils/forkrebuild.h"

#include <atomic>
#include <utility>

namespace qvprofiler {

namespace {
constexpr int kKept = 4096;
void* g_kept[kKept];
std::atomic<int> g_next{0};
}  // namespace

void keep_reachable(void* abandoned) {
  const int i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i < kKept) g_kept[i] = abandoned;
}

void abandon_in_child(std::string& text) {
  keep_reachable(new std::string(std::move(text)));
  new (&text) std::string();
}

}  // namespace qvprofiler
