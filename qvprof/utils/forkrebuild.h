// Tools for a forked child that rebuilds what the parent's threads may have
// been using at the fork. The child's only thread is the forking one: a
// mutex, condition variable or container copied from the parent may be in
// any state (held by a thread that does not exist here, half changed), so
// the child never uses or destroys it, but makes it anew in place.
#pragma once

#include <new>
#include <string>

namespace qvprofiler {

// Constructs a fresh T over `obj` without running the old one's destructor
// (for mutexes and condition variables, which own no memory).
template <typename T>
void renew_in_child(T& obj) {
  new (&obj) T();
}

// Keeps a heap object that the child abandons reachable for the process's
// life, so that leak checkers do not report it. Beyond a fixed number the
// object is simply not kept.
void keep_reachable(void* abandoned);

// Abandons a string a thread of the parent may have been changing: its
// pointers are moved to a kept object, never read or freed, and an empty
// string is made in its place.
void abandon_in_child(std::string& text);

}  // namespace qvprofiler
