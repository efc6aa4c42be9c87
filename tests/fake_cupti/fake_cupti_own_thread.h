// The fake CUPTI's own thread, standing in for CUPTI's worker thread: it
// runs the buffer requests and completions a test queued
// (fake_cupti_request_buffers_async, fake_cupti_complete_buffer_async), one
// after the other, and is started by the first job. Those control functions
// are defined in fake_cupti_own_thread.cc.
//
// Locks: the job queue is guarded by own_mu (fake_cupti_state.h), with
// own_cv; the thread lets go of it while it runs a job. Fork: the thread
// does not exist in a child (the state's child handler forgets it and its
// jobs); a job queued there starts a new one.
#pragma once

#include <stdint.h>

namespace fake_cupti {

// Waits until the own thread has run every queued job. True when idle,
// false on timeout.
bool WaitOwnIdle(uint32_t timeout_ms);

}  // namespace fake_cupti
