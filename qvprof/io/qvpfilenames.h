// Trace file names: the name a file pattern gives for a rotation number,
// the temporary name a file carries while it is written, the directory a
// file is created in, and how statuses show a name.
//
// Free functions of their arguments: any thread may call them, they take
// no lock and keep no state. They build strings, so they allocate.
#pragma once

#include <cstdint>
#include <string>

#include "qvprof/utils/env.h"

namespace qvprofiler {

// The name of the file of rotation number `rotation_count` of a pattern:
// the first "%p" becomes the process id, the first "%t" env's wall-clock
// time in nanoseconds, the first "%h" the host name made one path
// component; then "_<rotation_count>.qvpraw" is appended. Logged at VLOG 1.
std::string expand_file_pattern(const std::string& file_pattern, Env* env,
                                const std::string& hostname, uint32_t rotation_count);

// The name a file carries while it is written: under the hosted service
// the final name plus ".tmp" (the file is renamed when complete), otherwise
// the final name itself.
std::string tmp_file_name(const std::string& filename, bool hosted);

// The directory a file of that name is created in: "." for a name without
// a slash, "/" for a file of the root.
std::string directory_of(const std::string& filename);

// A trace file's name as statuses show it: escaped, between double quotes.
std::string file_ref(const std::string& name);

}  // namespace qvprofiler
