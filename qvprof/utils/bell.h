// A bell: a 32-bit word that one thread sleeps on and other threads, or
// other processes when the word lies in shared memory, ring. Ringing counts
// the word up and wakes the sleeper; a sleeper reads the word before it
// checks its condition and sleeps only while the word still holds what it
// read, so a ring between the check and the sleep is never lost.
//
// Both calls are plain system calls: they take no lock and allocate
// nothing, so they may be called under any lock, in a forked child, and
// from a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvprofiler {

void bell_ring(std::atomic<uint32_t>* bell);

// Sleeps while *bell holds `seen`, until rung or `timeout` has passed; a
// negative timeout sleeps until rung. May return early (a signal, another
// ring): callers check their condition again.
void bell_wait(std::atomic<uint32_t>* bell, uint32_t seen, std::chrono::nanoseconds timeout);

constexpr std::chrono::nanoseconds kBellForever{-1};

}  // namespace qvprofiler
