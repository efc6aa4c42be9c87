// The followers' table: the forked children of a process tree that record
// traces of their own, and the requests to write what they hold.
//
// A parent often ends its forked workers with a signal that skips their
// exit handlers: at the interpreter's exit, multiprocessing sends SIGTERM to
// its daemon children, and PyTorch's DataLoader workers leave with _exit
// when their parent sends it. Before that happens, the parent asks the
// followers it forked (and theirs) to write their buffered records and
// complete their files on disk, and waits (boundedly) for their answers.
//
// The table lives in a small shared memory file, made by the first
// configure of a process tree and mapped by every process forked after.
// Each follower holds one slot: its process id, the processes it descends
// from (nearest first, kLineage of them), a bell its flush thread sleeps
// on, and two counters: the requests made of it and the last one it
// answered. An asker asks itself, when it is a follower, and the followers
// that descend from it, each through its own slot, and counts an answer to
// its request or to a later one. A follower names its own ancestors, so it
// is reached also when a process between it and the asker no longer
// records, or has ended.
//
// A slot is held by an open-file-description lock on one byte of the file,
// taken through a description of the follower's own: opened by the fork
// handler of every forked child while the child has one thread (so no fork
// can copy it unnoticed), closed on exec, and closed in every forked child.
// The kernel lets the lock go when the follower exits, is killed or execs,
// so a slot is never waited for once its process no longer runs this
// profiler (a reused process id holds no lock), and a stale slot is taken
// over by the next follower that needs one. A follower gives its slot back
// only once what it held is in its file (the profiler's stop and suspend
// give it back after the writer's). Every access to the table is an atomic
// or a system call: a process that dies anywhere leaves nothing held, a
// fork copies no lock, and nothing here allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvprofiler {

// Makes the table when this process has none yet (no earlier configure in
// it or an ancestor). False when it cannot be had: followers are then
// written only at their own stop, and requests do nothing.
bool followers_table_ready();

// A recording forked child takes a slot (-1 when there is no table or no
// free slot; a full table is said once per process tree) and gives it back
// when it stops recording. Requests made before the join are not its own.
int follower_join();
void follower_leave(int slot);

// The bell the follower in `slot` sleeps on (null for -1). An asker rings
// it after counting its request.
std::atomic<uint32_t>* follower_bell(int slot);
// Whether a request of `slot` is unanswered; `number` is then the latest.
bool follower_request_pending(int slot, uint32_t* number);
// The follower in `slot` has written what it held when request `number`
// came (and every earlier one).
void follower_answer(int slot, uint32_t number);

// In every forked child, first thing, while it has one thread: the
// description that holds the parent's slot is the parent's, and the child's
// copy is closed; the parent joins the child's lineage; and, when the tree
// has a table, the child opens a description of its own for a later join.
// Async-signal-safe.
void followers_after_fork_in_child();

// Asks this process, when it records as a follower, and every follower
// that descends from it (its children that record, their children that
// record, ...) to write its records, and waits until each that still runs
// this profiler has answered or given its slot back, or `timeout` has
// passed. Returns how many did not answer in time (0 when there is no
// table or no such follower).
int write_followers(std::chrono::milliseconds timeout);

// How many generations above a follower its slot names: a follower further
// below an asker than this is not asked by it.
constexpr int kFollowerLineage = 8;

// Slots in the table (for the tests).
int followers_table_slots();

}  // namespace qvprofiler
