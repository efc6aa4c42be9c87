// The descriptors the profiler holds (trace files, perf events, their epoll
// and wake-up descriptors), known process-wide so that a forked child which
// records nothing can close its copies without reading any object that a
// thread of the parent may have been changing at the fork.
//
// A table of fixed size, changed with atomics only: registering and
// forgetting take no lock and allocate nothing. A descriptor is registered
// after it was opened and forgotten before it is closed, so a child never
// closes a number the application got back from the kernel in between.
#pragma once

namespace qvprofiler {

// Notes fd as the profiler's. A full table leaves it out (a child then keeps
// its copy open, nothing worse).
void note_own_fd(int fd);
// Forgets fd; call before closing it.
void forget_own_fd(int fd);
// Forgets fd, then closes it; the result of close(2).
int close_own_fd(int fd);
// Whether fd is noted (for the tests).
bool is_own_fd(int fd);
// In a forked child: closes every noted descriptor and forgets them all.
// Async-signal-safe.
void close_own_fds_in_child();

}  // namespace qvprofiler
