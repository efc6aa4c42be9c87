#include "tests/fake_cupti/fake_cupti_state.h"

#include <pthread.h>

namespace fake_cupti {

State& S() {
  static State* const state = new State;
  return *state;
}

namespace {

// ---- fork: the fake's locks are taken around fork so a child can use it.
void PrepareFork() {
  S().mu.lock();
  S().latch_mu.lock();
  S().own_mu.lock();
  S().names_mu.lock();
}
void ParentAfterFork() {
  S().names_mu.unlock();
  S().own_mu.unlock();
  S().latch_mu.unlock();
  S().mu.unlock();
}
void ChildAfterFork() {
  State& s = S();
  // No thread of the parent exists here: no one is held at a latch and the
  // own thread is gone.
  for (Latch& l : s.latches) {
    l.held = 0;
    l.first_tid = 0;
  }
  s.own_started = false;
  s.own_busy = false;
  s.jobs.clear();
  s.own_tid.store(0);
  s.in_flight.store(0);
  ParentAfterFork();
}
__attribute__((constructor)) void RegisterForkHandlers() {
  S();
  pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
}

}  // namespace

uint32_t Forced(int op) {
  State& s = S();
  for (;;) {
    int32_t t = s.times[op].load();
    if (t == 0) return CUPTI_SUCCESS;
    if (t < 0) return s.result[op].load();
    if (s.times[op].compare_exchange_weak(t, t - 1)) return s.result[op].load();
  }
}

}  // namespace fake_cupti
