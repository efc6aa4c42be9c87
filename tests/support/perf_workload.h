// The CPU-sampling tests' workload library (frame pointers, loaded with
// dlopen), and resolving sampled addresses against its symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvprof_test {

struct PerfWorkload {
  void* handle = nullptr;
  uint64_t (*recurse)(int depth, uint64_t iterations) = nullptr;
  uint64_t (*other)(int depth, uint64_t iterations) = nullptr;
};

// Loads the library at `path` (once per path).
const PerfWorkload& LoadPerfWorkload(const std::string& path);

// Runs fn(depth, chunk) until the calling thread has used `cpu_ms` of CPU.
void SpinFor(uint64_t (*fn)(int, uint64_t), int depth, uint64_t cpu_ms);

// How many addresses of the chain lie in the function named `symbol`.
size_t FramesIn(const std::vector<uint64_t>& chain, const char* symbol);

}  // namespace qvprof_test
