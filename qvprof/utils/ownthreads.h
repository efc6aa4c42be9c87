// The profiler's own threads, counted by themselves: the last-thread watch
// (qvprof/qvpthreadwatch.h) tells the application's threads from the
// profiler's by this count, not by their names.
#pragma once

#include <cstdint>

namespace qvprofiler {

// Counts the calling thread as one of the profiler's own threads for its
// lifetime. Every thread the profiler starts makes one first thing in its
// body and keeps it until its body returns: a thread counts itself only
// while it runs, so the count never exceeds the own threads that the
// kernel counts.
class OwnThreadMark {
 public:
  OwnThreadMark();
  ~OwnThreadMark();
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;
};

// The profiler's own threads running now.
int own_thread_count();
// Changes of the count so far: a reader that sees this change while it
// reads other counts retries.
uint64_t own_thread_changes();
// Whether the calling thread is one of the profiler's own threads.
bool is_own_thread();
// In a forked child, whose only thread is the caller: the parent's own
// threads do not exist here.
void reset_own_threads_in_child();

}  // namespace qvprofiler
