// The controller's gate: how control operations, forks and process exit
// exclude each other, and the state of a forked child that may not drive the
// profiler.
//
// Every control operation (configure, start, stop, suspend, resume, the
// exit-time stop, the stop when the last application thread ends) runs as
// one transition. Entering and leaving a transition takes the gate's mutex
// for a few instructions only; the transition's work (the writer, the
// collectors, CUPTI, instrumented libraries' table hooks) runs without any
// lock of the gate held. So no thread ever holds a lock of the gate while
// it calls outside code or waits for something outside code may hold.
//
// Forks: the pre-fork handler takes the gate's mutex just as briefly, to
// count the fork (fork_suspend); it never waits for a transition, and no
// transition waits for a fork. The child looks at the gate as fork copied
// it: a transition marks itself under way before it changes anything and
// unmarks itself after, so a child whose copy shows a transition under way
// (or process exit begun) holds a half-changed profiler and is inert (see
// below); any other child holds a profiler no thread was changing.
//
// What makes the copy consistent is the order in which the marking thread's
// stores become visible: fork copies memory as it stands, each store of
// another thread in it or not, and a copy never holds a store without the
// stores that became visible before it. x86 makes stores visible in program
// order, 64-bit ARM does not, so the gate orders them itself:
//  - a transition marks itself (g_transition, an atomic) and then issues a
//    release fence (a full store barrier on ARM): every store the
//    transition makes after it, its changes to the profiler's parts, becomes
//    visible after the mark. A copy that holds any change holds the mark,
//    and the child is inert. (Were the child a thread reading such a change
//    with an acquire load, the fence would synchronize with it and the mark
//    would be visible to it: that is the order the fence gives.)
//  - it unmarks itself with a release store: every change became visible
//    before it, so a copy that shows no transition holds all of them.
//  - exit begun is marked the same way as a transition, with the fence
//    after it, before the exit-time stop changes anything.
// The mutex alone would not do: its unlock orders only the stores before
// it, and later stores may become visible before the mark. The child reads
// its copy with relaxed loads: no other thread changes it there.
//
// Lock order: the gate's mutex is innermost of the profiler's locks and
// never held across anything that waits, except the gate's own condition
// variable wait, which releases it.
#pragma once

#include <ctime>

#include "qvprof/status.h"

namespace qvprofiler {

// What the pre-fork handler saw.
struct ForkSnapshot {
  // The forking thread was interrupted inside the gate's own bookkeeping (a
  // signal handler forked): the child may not use the profiler.
  bool child_inert = false;
};

// One control operation, for the lifetime of the object.
class Transition {
 public:
  // Waits while another transition is in progress. Refused (not entered)
  // when process exit has begun or the process is inert.
  Transition();
  ~Transition();
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// The exit-time transition: marks exit begun (from then on control
// operations are refused and children of later forks are inert), then
// waits until `deadline` (CLOCK_REALTIME) for a transition of another
// thread to end. True when entered; the caller ends it with
// end_exit_transition.
bool enter_exit_transition(const timespec& deadline);
void end_exit_transition();

// Whether the calling thread is inside a transition (e.g. a signal handler
// that interrupted one calls exit()).
bool transition_held_by_caller();

bool exit_begun();
// Whether control operations are refused, and the status they return.
bool control_refused();
Status control_refusal();

// The inert state of a forked child: the parent's profiler was in the middle
// of a transition (or exiting) at the fork, so the child's copy of it may be
// in any state. An inert process never touches the profiler's parts: its
// control operations are refused, its annotations dropped (counted, and
// said once), its copies of the profiler's descriptors closed, and the
// exit-time stop leaves the parts alone. (The GPU collector's child handler
// runs in every child, inert or not, and only unpublishes what CUPTI's
// callbacks reach the collector through, so that those touch nothing
// either: cuda/qvpcudafork.h.)
bool process_inert();
// Counts one annotation dropped by an inert process; the first is logged.
void note_inert_drop();
// Annotations an inert process has dropped.
uint64_t inert_drops();

// Whether this process is a forked child of the process that loaded the
// profiler (or of another child).
bool process_is_forked_child();

// The fork handlers' side of the gate.
ForkSnapshot note_fork_begins();
void note_fork_ends_in_parent();
// In the child: inert when the gate as copied shows a transition under way
// or exit begun, or the snapshot says so; then the gate is made anew (its
// mutex may have been held by a thread that does not exist here), with no
// fork or transition in progress and exit not begun (the parent's exit is
// not the child's).
void note_fork_ends_in_child(const ForkSnapshot& snapshot);

}  // namespace qvprofiler
