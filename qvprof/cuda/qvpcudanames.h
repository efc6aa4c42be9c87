// The GPU collector's name tables: one for driver API function names, one
// for kernel names. Each gives a name a process-wide id (its position of
// first use) and remembers whether the name's record has been written, so
// that a name record goes into the trace once, before the first record
// that refers to it by id. A name record the record helper refused is
// written again at the name's next use (unmark_name).
//
// The tables are never destroyed: callbacks of other threads may still run
// while the process exits. They are used from the driver API callback
// (application threads) and from the conversion of activity buffers (the
// rotator, or the thread that stops the collector).
//
// Locks: function_name_lock guards the function-name table and
// kernel_name_lock the kernel-name table. Each is held for one lookup or
// one change only: no record is reserved and no other lock is taken while
// it is held. In the collector's order (qvpcudacollector.h) they come after
// a record helper's buff_mutex and before a queue's queue_lock.
// Fork: in a forked child the locks are made anew (renew_name_locks_in_child)
// and the tables are not used.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qvprofiler {

extern std::mutex function_name_lock;
extern std::mutex kernel_name_lock;

// A name's id and whether its name record has been written. A name record
// the helper refused is written again at the name's next use.
struct NameEntry {
  uint32_t id;
  bool written;
};
using NameTable = std::unordered_map<std::string, NameEntry>;

// The two tables (guarded by function_name_lock and kernel_name_lock).
NameTable& function_names();
NameTable& kernel_names();

struct NameLookup {
  uint32_t id;
  bool write;  // this caller writes the name record
};

// The id of key in table, inserting it when new; write is set for the one
// caller that is to write its name record. Takes lock.
NameLookup lookup_name(NameTable& table, std::mutex& lock, const char* key);

// Marks key's name record as not written (the helper refused it). Takes
// lock.
void unmark_name(NameTable& table, std::mutex& lock, const char* key);

// The locks of the name tables: in a forked child they may have been held
// by a thread of the parent. The tables themselves are never used there
// (GPU activity is not recorded in forked children) and never freed.
// Called only in a forked child, whose only thread is the caller.
void renew_name_locks_in_child();

}  // namespace qvprofiler
