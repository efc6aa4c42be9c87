#include "qvprof/qvpthreadwatch.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qvprof/qvpfork.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

// How often a following child whose forking thread has ended looks for its
// last application thread's end.
constexpr int kLastThreadPollMs = 20;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether a thread other than the caller and the profiler's own threads
// (named with the prefix "qvp") runs in this process. A thread that has
// ended but is still listed counts as gone: a process's first thread that
// ended with pthread_exit stays listed, as a zombie, until the process ends.
bool other_application_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return true;  // unknown: assume the application goes on
  const pid_t self = current_tid();
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int tid = atoi(e->d_name);
    if (tid == self) continue;
    // "tid (name) state ...": the name may hold any character but ends at
    // the last ')'.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    char stat[256] = {0};
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;  // the thread has ended
    const size_t n = fread(stat, 1, sizeof(stat) - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char* open = strchr(stat, '(');
    const char* close = strrchr(stat, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] == '\0') {
      found = true;  // unreadable: assume the application goes on
      break;
    }
    const char state = close[2];
    if (state == 'Z' || state == 'X') continue;
    if (strncmp(open + 1, "qvp", 3) != 0 || close - open - 1 < 3) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The hook on the forking thread of a following child (see
// forking_thread_ended). A thread-specific key rather than a thread_local
// object: it runs when the thread ends, whether its function returns or it
// calls pthread_exit, before the C library counts the thread out.
pthread_key_t g_fork_thread_key;
bool g_fork_thread_key_ok = false;
void forking_thread_ended_hook(void*) {
  try {
    if (QVProf* p = g_profiler.load()) p->forking_thread_ended();
  } catch (...) {
  }
}
void make_fork_thread_key() {
  g_fork_thread_key_ok = pthread_key_create(&g_fork_thread_key, forking_thread_ended_hook) == 0;
}

}  // namespace

void watch_forking_thread(QVProf* profiler) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  if (profiler != nullptr) pthread_once(&once, make_fork_thread_key);
  if (g_fork_thread_key_ok) pthread_setspecific(g_fork_thread_key, profiler);
}

void QVProf::forking_thread_ended() {
  if (!other_application_threads()) {
    end_with_last_thread();
    return;
  }
  // Threads this one started go on, and the process ends with the last of
  // them. The profiler learns of that end from a thread of its own, which
  // waits until no application thread is left and then lets go; being the
  // last thread, its end makes the C library exit the process.
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "qvp-lastthread");
      while (other_application_threads()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLastThreadPollMs));
        if (g_profiler.load() == nullptr) return;  // the process is exiting
      }
      if (QVProf* p = g_profiler.load()) p->end_with_last_thread();
    }).detach();
  } catch (...) {
    LOG(ERROR) << "Watching for the end of the last thread failed; this process may not exit by "
                  "itself when its last thread ends";
  }
}

void QVProf::end_with_last_thread() {
  if (exit_begun()) return;  // the exit-time destruction completes the trace
  ControlLock lock;
  if (g_profiler.load() != this) return;  // destroyed meanwhile at exit
  // The last application thread is ending: the trace is completed and the
  // profiler's threads end with it, so that the C library, counting the
  // last thread out, ends the process (exit status 0, exit handlers run) as
  // it would without the profiler.
  if ((m_active || m_suspended) && !m_writer_unusable) {
    Status s = stop_locked();
    LOG_IF_FAILED(ERROR, s, "Stopping profiling when the last thread ended failed!");
  }
  for (QVPDataCollectorBase* c : collectors()) {
    Status s = guarded("collector stop", [&] { return c->stop_profiling(); });
    LOG_IF_FAILED(ERROR, s, "Stopping " << c->name() << " when the last thread ended failed!");
  }
}
}  // namespace qvprofiler
