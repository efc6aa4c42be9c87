// Readable text for the numeric fields of a perf event attribute, for log
// lines. Pure functions: no state, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The perf_type_id name of a type (0 to 5), else "0".
std::string decode_perf_event_type(uint64_t ptype);
// The name of a config of the given type: hardware and software ids by
// name, hardware-cache configs composed, raw configs in hexadecimal.
std::string decode_perf_config(uint64_t event_type, uint64_t config);
// The names of the set sample_type bits 0 to 19, joined by " | ".
std::string decode_sample_type(uint64_t sample_type);
// The names of the set branch_sample_type bits 0 to 16, joined by " | ".
std::string decode_branch_sample_type(uint64_t sample_type);
// The texts joined by " | ", or "-1" for none.
std::string dump_flag_vector(const std::vector<std::string>& flags);
