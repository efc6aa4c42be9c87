// The fake CUPTI's latches: a test arms a point (the entry of a CUPTI
// operation, or just before a call into the client) so that the next
// thread(s) reaching it wait there until the test releases them, to stage
// races (see fake_cupti_control.h for the points and the control
// functions, defined in fake_cupti_latch.cc).
//
// Any thread may reach a point. A held thread waits on latch_cv under
// latch_mu (fake_cupti_state.h), holding no other lock of the fake, and
// gives up after the latch timeout. Points that are not armed cost one
// atomic load.
#pragma once

#include <stdint.h>

namespace fake_cupti {

// Called at each point with the first argument of the point's log entry;
// waits there while a latch armed for it (and matching arg0) holds the
// caller.
void AtPoint(int point, uint64_t arg0);

}  // namespace fake_cupti
