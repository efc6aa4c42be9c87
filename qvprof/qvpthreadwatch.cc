#include "qvprof/qvpthreadwatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "qvprof/qvpfork.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/threads.h"

namespace qvprofiler {

namespace {

// Whether the watch thread runs.
std::atomic<bool> g_watch_running{false};

// The watch looks at the thread count every kFirstPollMs at first, and
// doubles the wait, up to kMaxPollMs, while the count does not change. A
// count that says no application thread is left is read again after
// kConfirmMs before the trace is ended.
constexpr int kFirstPollMs = 10;
constexpr int kMaxPollMs = 200;
constexpr int kConfirmMs = 5;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The value after "<name>:" and its blanks in the text of a status file.
const char* status_field(const char* text, const char* name) {
  const size_t len = strlen(name);
  for (const char* at = text; (at = strstr(at, name)) != nullptr; at += len) {
    if ((at == text || at[-1] == '\n') && at[len] == ':') {
      const char* v = at + len + 1;
      while (*v == ' ' || *v == '\t') ++v;
      return v;
    }
  }
  return nullptr;
}

// One read of /proc/self/status: the kernel's number of threads of the
// process, and whether its first thread has ended (a zombie, still counted
// until the whole process ends). Allocates nothing. False when unreadable.
bool read_process_status(int* threads, bool* first_ended) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  size_t n = 0;
  for (;;) {
    const ssize_t r = read(fd, text + n, sizeof(text) - 1 - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
    if (n == sizeof(text) - 1) break;
  }
  close(fd);
  text[n] = '\0';
  const char* state = status_field(text, "State");
  const char* count = status_field(text, "Threads");
  if (state == nullptr || count == nullptr || *count < '0' || *count > '9') return false;
  int value = 0;
  for (; *count >= '0' && *count <= '9'; ++count) value = value * 10 + (*count - '0');
  *threads = value;
  *first_ended = *state == 'Z' || *state == 'X';
  return value > 0;
}

// Whether no application thread is left besides the caller: the count says
// so twice, kConfirmMs apart.
bool no_application_thread_left(bool caller_is_application) {
  if (application_threads_besides_caller(caller_is_application) != 0) return false;
  sleep_ms(kConfirmMs);
  return application_threads_besides_caller(caller_is_application) == 0;
}

// Ends the trace when the last application thread has ended.
void end_with_last_thread() {
  if (QVProf* p = g_profiler.load()) p->end_with_last_thread();
}

void watch_loop() {
  OwnThreadMark mark;
  pthread_setname_np(pthread_self(), "qvp-lastthread");
  int wait_ms = kFirstPollMs;
  int last = -2;
  for (;;) {
    sleep_ms(wait_ms);
    if (g_profiler.load() == nullptr || exit_begun()) break;  // the process is exiting
    const int n = application_threads_besides_caller(false);
    if (n == 0 && no_application_thread_left(false)) {
      end_with_last_thread();
      break;
    }
    // Back off while nothing changes; look soon again after a change.
    wait_ms = n == last ? std::min(wait_ms * 2, kMaxPollMs) : kFirstPollMs;
    last = n;
  }
  g_watch_running.store(false);
}

// Starts the watch thread unless it runs. Being the last thread once it
// lets go, its end makes the C library exit the process.
void start_watch() {
  bool expected = false;
  if (!g_watch_running.compare_exchange_strong(expected, true)) return;
  try {
    start_profiler_thread(watch_loop).detach();
  } catch (...) {
    g_watch_running.store(false);
    LOG(ERROR) << "Watching for the end of the last thread failed; this process may not exit by "
                  "itself when its last thread ends";
  }
}

// The hook on a watched thread. A thread-specific key rather than a
// thread_local object: it runs when the thread ends, whether its function
// returns or it calls pthread_exit, before the C library counts the thread
// out.
pthread_key_t g_watch_key;
bool g_watch_key_ok = false;
void watched_thread_ended_hook(void*) {
  try {
    if (QVProf* p = g_profiler.load()) p->watched_thread_ended();
  } catch (...) {
  }
}
void make_watch_key() {
  g_watch_key_ok = pthread_key_create(&g_watch_key, watched_thread_ended_hook) == 0;
}

}  // namespace

int application_threads_besides_caller(bool caller_is_application) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t before = own_thread_changes();
    const int own = own_thread_count();
    int threads = 0;
    bool first_ended = false;
    if (!read_process_status(&threads, &first_ended)) return -1;
    // An own thread started or ended meanwhile: the two counts may not
    // match.
    if (own_thread_changes() != before) continue;
    const int n = threads - own - (first_ended ? 1 : 0) - (caller_is_application ? 1 : 0);
    return n < 0 ? 0 : n;
  }
  return -1;
}

void watch_thread_end(QVProf* profiler) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  if (profiler != nullptr) pthread_once(&once, make_watch_key);
  if (g_watch_key_ok) pthread_setspecific(g_watch_key, profiler);
}

void watch_if_first_thread_ended() {
  int threads = 0;
  bool first_ended = false;
  if (read_process_status(&threads, &first_ended) && first_ended) start_watch();
}

void reset_thread_watch_in_child() {
  reset_own_threads_in_child();
  g_watch_running.store(false);
}

void QVProf::watched_thread_ended() {
  if (control_refused()) return;
  if (no_application_thread_left(!is_own_thread())) {
    end_with_last_thread();
    return;
  }
  // Threads this one started go on, and the process ends with the last of
  // them. The profiler learns of that end from a thread of its own.
  start_watch();
}

void QVProf::end_with_last_thread() {
  // At exit the exit-time destruction completes the trace; an inert child
  // has none.
  Transition transition;
  if (!transition.entered()) return;
  if (g_profiler.load() != this) return;  // destroyed meanwhile at exit
  // The last application thread is ending: the trace is completed and the
  // profiler's threads end with it, so that the C library, counting the
  // last thread out, ends the process (exit status 0, exit handlers run) as
  // it would without the profiler.
  stop_all_locked("Stopping profiling when the last thread ended failed!",
                  "when the last thread ended");
}

}  // namespace qvprofiler
