/*
 * Tracks the profiler's threads with a process-wide atomic count and a change counter bumped on
 * every mark, unmark and child reset. A thread-local flag answers is_own_thread without touching
 * shared state.
 */
#include "qvprof/utils/ownthreads.h"

#include <atomic>

namespace qvprofiler {

namespace {
std::atomic<int> g_own_threads{0};
std::atomic<uint64_t> g_own_changes{0};
thread_local bool t_own_thread = false;
}  // namespace

OwnThreadMark::OwnThreadMark() {
  t_own_thread = true;
  g_own_threads.fetch_add(1);
  g_own_changes.fetch_add(1);
}

OwnThreadMark::~OwnThreadMark() {
  g_own_threads.fetch_sub(1);
  g_own_changes.fetch_add(1);
  t_own_thread = false;
}

int own_thread_count() { return g_own_threads.load(); }

uint64_t own_thread_changes() { return g_own_changes.load(); }

bool is_own_thread() { return t_own_thread; }

void reset_own_threads_in_child() {
  g_own_threads.store(t_own_thread ? 1 : 0);
  g_own_changes.fetch_add(1);
}

}  // namespace qvprofiler
