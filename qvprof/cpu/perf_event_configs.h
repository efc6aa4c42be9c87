// The event settings of CPU sampling: one setting (CaptureConfig) and the
// attribute it opens an event with, the kernel's check of a setting, the
// entries of "EventConfigs" as the user writes them, read as CaptureConfig
// with a word for every entry that does not read as what it says, and the
// sample-type bits named for messages.
//
// Values and functions without state of their own: callable from any
// thread, no lock taken. Only test_config and read_event_configs reach the
// kernel (each opens and closes one event per setting through the given
// PerfSys); they run on the thread that configures the capture.
#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/status.h"

namespace qvprofiler {

// One event setting: seven decimal numbers separated by single characters
// (type, config, period, sample type, precise_ip, config1, config2).
struct CaptureConfig {
  uint32_t type_ = PERF_TYPE_RAW;
  uint64_t config_ = 0;
  uint64_t period_ = 100007;
  uint64_t sample_type_ = 2791;
  uint64_t precise_ip_ = 3;
  uint64_t config1_ = 0;
  uint64_t config2_ = 0;

  CaptureConfig() = default;
  // The defaults, then the fields read from the text. The first field that
  // cannot be read ends parsing: at the end of the text it keeps its
  // default, without digits it becomes 0, past its width its largest value.
  explicit CaptureConfig(const std::string& conf_str);
  // "type,config,period,sample_type,precise_ip,config1,config2" in decimal.
  std::string to_string() const;
  operator std::string() const { return to_string(); }
};

// Fills the whole attribute (sizeof(perf_event_attr) bytes, zeroed first)
// for setting c. The size field announces the 112-byte layout.
void set_event_attr(const CaptureConfig& c, perf_event_attr* ec);
// Whether the kernel accepts setting c (opened once for every process on
// CPU 0, then closed). When it does not and why is given, the kernel's
// reason is stored there.
bool test_config(const CaptureConfig& c, PerfSys* sys = PerfSys::Default(),
                 std::string* why = nullptr);

// The size announced in every attribute.
constexpr uint32_t kPerfAttrSize = 112;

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

// The types of the settings' events, for the log: each type once, in the
// order of first use, separated by ", " ("PERF_TYPE_SOFTWARE"); a type
// without a name (a PMU's own) as "type N".
std::string event_types_text(const std::vector<CaptureConfig>& configs);

// Why the capture cannot start when the kernel refused event `position`
// (from 1) of the built-in settings, c, with err (ENOENT, EOPNOTSUPP): the
// machine lacks that raw hardware event. Names the setting and the event,
// and that software events need no hardware counters.
std::string builtin_event_failure(size_t position, const CaptureConfig& c, int err);
// Whether err, for a built-in event, means this machine does not have it.
bool machine_lacks_event(int err);

// The names of the sample_type bits for messages: the known bits by name,
// any others as one hexadecimal number ("-1" when no bit is set).
std::string sample_type_bits_text(uint64_t sample_type);

}  // namespace qvprofiler
