// The event settings of CPU sampling as the user writes them: the entries of
// "EventConfigs", read as CaptureConfig with a word for every entry that
// does not read as what it says, and the sample-type bits named for
// messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/cpu/qvpperfhandler.h"
#include "qvprof/status.h"

namespace qvprofiler {

class PerfSys;

// Why entry `text`, read as `read`, does not mean what it says, or "" when it
// is exactly seven decimal numbers separated by commas (blanks around a
// number allowed, a sign allowed when it changes nothing), each within its
// field, with a precise of 0 to 3.
std::string event_config_problem(const std::string& text, const CaptureConfig& read);

// Reads "EventConfigs": every entry between '|' that is not blank, in order,
// appended to *out as a CaptureConfig whose sample type is ANDed with
// `sample_type`. Each entry that does not read as written gets one WARNING
// naming its place, its text and the setting it reads as. Refused
// (INVALID_ARGUMENT, logged at ERROR), the entries read so far staying in
// *out: an entry with a sampling period of 0, a list without any entry, and
// an entry that the kernel does not accept (each entry is opened once
// through sys), named by its place, its text as written and what it reads as.
Status read_event_configs(const std::string& text, uint64_t sample_type, PerfSys* sys,
                          std::vector<CaptureConfig>* out);

// The names of the sample_type bits for messages: the known bits by name,
// any others as one hexadecimal number ("-1" when no bit is set).
std::string sample_type_bits_text(uint64_t sample_type);

}  // namespace qvprofiler
