/*
 * Blocks the asynchronous signal set in the calling thread for a scope, restoring the saved mask
 * afterwards.
 */
#include "qvprof/utils/threads.h"

#include <pthread.h>

namespace qvprofiler {

sigset_t async_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
  return set;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  const sigset_t block = async_signals();
  // m_saved is filled only on success, so restore only then.
  m_restore = pthread_sigmask(SIG_BLOCK, &block, &m_saved) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  if (m_restore) pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
}

}  // namespace qvprofiler
