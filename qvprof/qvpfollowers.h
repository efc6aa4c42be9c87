// The followers' table: the forked children of a process tree that record
// traces of their own, and the requests to write what they hold.
//
// A parent often ends its forked workers with a signal that skips their
// exit handlers: at the interpreter's exit, multiprocessing sends SIGTERM to
// its daemon children, and PyTorch's DataLoader workers leave with _exit
// when their parent sends it. Before that happens, the parent asks every
// follower to write its buffered records and complete its file on disk,
// and waits (boundedly) until each live follower has answered.
//
// The table is one page of shared anonymous memory, made by the first
// configure of a process tree and inherited by every process forked after.
// Each follower holds one slot: its process id and the last request it has
// answered. Requests are numbered; waiting for one is a futex wait on the
// request number. Every access is a lock-free atomic on the shared page, so
// a process that dies anywhere leaves nothing held, and a fork copies no
// lock. Nothing here allocates.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvprofiler {

// Makes the table when this process has none yet (no earlier configure in
// it or an ancestor). False when the page cannot be had: followers are then
// written only at their own stop, and requests do nothing.
bool followers_table_ready();

// A recording forked child takes a slot (-1 when there is no table or no
// free slot) and gives it back when it stops recording.
int follower_join();
void follower_leave(int slot);

// The number of the latest request (0 without a table).
uint32_t flush_request_number();
// Waits until the request number differs from `seen`, a wake_flush_waiters
// call, or `timeout`; may return early.
void wait_for_flush_request(uint32_t seen, std::chrono::milliseconds timeout);
// Wakes every waiter of the tree (they find no new request and go on).
void wake_flush_waiters();
// The follower in `slot` has written what it held when request `number`
// came.
void follower_answer(int slot, uint32_t number);

// Asks every follower of the tree to write its records, and waits until
// each live one (other than the caller) has answered, or `timeout` has
// passed. Returns how many did not answer in time (0 when there is no
// table or no follower). Slots of processes that have ended are freed.
int write_followers(std::chrono::milliseconds timeout);

}  // namespace qvprofiler
