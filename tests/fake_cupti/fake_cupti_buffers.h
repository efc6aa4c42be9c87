// The fake CUPTI's activity side: enabling activity kinds, the registered
// buffer callbacks, the buffers the client hands out (held by the fake
// from request to completion, records appended by the test), the foreign
// area, the forced flush and the walk of a completed buffer. CUPTI's
// activity entry points and the buffer control functions of
// fake_cupti_control.h are defined in fake_cupti_buffers.cc.
//
// Threads: any; requests and completions call the client's buffer
// callbacks on the calling thread (a test's, the fake's own thread, or the
// one forcing a flush). Locks: the model's mu (fake_cupti_state.h), never
// held while calling the client or waiting at a latch; the decision to
// call the client is taken under it, before the latch of the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fake_cupti {

// Calls the client's bufferRequested, when the model allows it, and holds
// the buffer it hands out. Returns it (nullptr when none).
uint8_t* RequestBuffer(uint32_t flags);

// The foreign area's data: never handed out by the client.
uint8_t* ForeignData();

// Completes a held buffer (nullptr: the oldest), or the foreign area when
// foreign is set. valid_size is used when has_valid is set.
int CompleteBuffer(uint8_t* buffer, bool foreign, bool has_valid, size_t valid_size);

}  // namespace fake_cupti
