// Typed reading of configuration text and environment variables, text
// helpers, clocks, the CPU model and a resource-usage reporter.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qvprof/status.h"

namespace qvprofiler {

class Env;

// The options of one configuration section.
using ConfigMap = std::map<std::string, std::string>;

// Converts a non-empty text to T (decimal, no error check); an empty text
// gives the default.
template <typename T>
T get_value_as(const std::string& text, const T& def);

template <>
std::string get_value_as<std::string>(const std::string& text, const std::string& def);
template <>
double get_value_as<double>(const std::string& text, const double& def);
template <>
uint64_t get_value_as<uint64_t>(const std::string& text, const uint64_t& def);
template <>
uint32_t get_value_as<uint32_t>(const std::string& text, const uint32_t& def);
template <>
int32_t get_value_as<int32_t>(const std::string& text, const int32_t& def);
template <>
int64_t get_value_as<int64_t>(const std::string& text, const int64_t& def);
template <>
bool get_value_as<bool>(const std::string& text, const bool& def);

// Where the text of a setting comes from; it decides what a text without a
// leading decimal number reads as.
enum class SettingSource {
  kConfigKey,    // a key of a configuration section: the conversion's value (0)
  kEnvironment,  // an environment variable: the caller's default
};

// The text of setting `name` (a configuration key or an environment variable)
// as T. An empty text, or one of blanks only, gives the default; otherwise
// the text is converted like get_value_as, except that a number beyond the
// range of T is neither wrapped nor cut: one above it reads as T's largest
// value, one below a signed T as its smallest, and a negative number for an
// unsigned T or a flag (bool) as the default. Text
// that is not wholly a decimal number (surrounding white space aside), and a
// number out of range, are logged as one WARNING naming the setting, the text
// and the value used: a number followed by other text reads as that number,
// text with no leading number reads as `source` says. When `warning` is given
// the warning's text is stored there instead of being logged (it stays empty
// when there is nothing to warn about), for readers that cannot log yet or
// that read the same setting again and again.
template <typename T>
T setting_value_as(const std::string& name, const std::string& text, const T& def,
                   SettingSource source, std::string* warning = nullptr);

// What setting_value_checked made of a setting's text.
enum class SettingRead {
  kDefault,     // no value: blank, or a text that keeps the default (warned about)
  kFromText,    // the value comes from the text (a leading number warned about)
  kOutOfRange,  // a number beyond T's range: not read and not warned about
};

// The text of setting `name` as T, for a setting whose caller checks the
// value against a range of its own and refuses what lies beyond it: read
// and warned about as setting_value_as reads it, except that a number
// beyond T's range is not limited to T's bound but reported as
// kOutOfRange (*value is then left alone), so that the caller's refusal
// can quote the text. Instantiated for uint64_t.
template <typename T>
SettingRead setting_value_checked(const std::string& name, const std::string& text, const T& def,
                                  SettingSource source, T* value);

// The environment variable's value as T; unset, empty or blank gives the
// default, and so do text that is not a number and a negative number for an
// unsigned T or a flag (with a warning).
template <typename T>
T get_env_value_as(const std::string& name, const T& def, std::string* warning = nullptr) {
  const char* v = getenv(name.c_str());
  if (v == nullptr) return def;
  return setting_value_as<T>(name, std::string(v), def, SettingSource::kEnvironment, warning);
}

// The key's value as T; absent, empty or blank gives the default. Text that is not
// a number is converted all the same (with a warning).
template <typename T>
T key_value_as(const ConfigMap& map, const std::string& key, T def) {
  auto it = map.find(key);
  if (it == map.end()) return def;
  return setting_value_as<T>(key, it->second, def, SettingSource::kConfigKey);
}

// The key's value as T, for a setting that has no sensible value beyond
// T's range: a number out of range is refused (INVALID_ARGUMENT naming the
// key and its text) and *value is left alone. Anything else is read (and
// warned about) as key_value_as reads it. Instantiated for int32_t.
template <typename T>
Status key_value_in_range(const ConfigMap& map, const std::string& key, T def, T* value);

// Whether the text is empty or holds white space only: no value.
bool blank_text(const std::string& text);

// The non-empty pieces of text between delimiters.
std::vector<std::string> split(const std::string& text, char delimiter);

// Stores strlen(text) through real_len; returns the length with its NUL
// rounded up to a multiple of 8.
uint32_t aligned_strlen(const char* text, uint64_t* real_len);

// Makes a text safe as one path component: '/' and control characters
// become '_', NUL bytes are dropped, and "", "." and ".." become "_".
std::string sanitize_path_component(const std::string& name);

// Opens a file that is only read, without ever blocking on what is not a
// plain file: the open is non-blocking (a FIFO without a writer, a device)
// and fstat must then show a regular file. Returns the descriptor, in
// blocking mode again, or -1 with errno set (EINVAL for a file that is not
// regular) and, when error is given, the reason as text.
int open_regular_for_reading(const std::string& path, std::string* error = nullptr);

// Raw monotonic clock (CLOCK_MONOTONIC_RAW) and wall clock, in nanoseconds.
uint64_t raw_monotonic_ns();
uint64_t wall_clock_ns();

// Wall-clock time minus raw monotonic time, averaged over ten readings and
// corrected by the cost of one raw-clock reading.
uint64_t get_clock_offset();
// The same with the clocks read through env.
uint64_t get_clock_offset(Env* env);

// The first "model name" value of /proc/cpuinfo, or "".
std::string get_cpu_model_id();
// get_cpu_model_id, read once per process tree: a forked child keeps its
// parent's (the same machine), without reading /proc again.
const std::string& cpu_model_id();
// The same scan over a given cpuinfo text (at most the first 2047 bytes).
std::string parse_cpu_model_id(const std::string& cpuinfo);

// Local time of a wall-clock nanosecond count, with microseconds.
std::string as_timestr(uint64_t ns, bool with_date);

// Logs the process's resource usage over the life of the object.
class RUsageHelper {
 public:
  struct SelfRUsage {
    struct rusage at_start;
    struct rusage at_end;
    uint64_t t_start = 0;
    uint64_t t_end = 0;
  };

  explicit RUsageHelper(const std::string& name);
  ~RUsageHelper();
  RUsageHelper(const RUsageHelper&) = delete;
  RUsageHelper& operator=(const RUsageHelper&) = delete;

 private:
  SelfRUsage m_rusage{};
  std::string m_name;
  bool m_rusage_ok = false;
};

}  // namespace qvprofiler

// Wall clock minus raw monotonic clock, taken once when the module is loaded.
extern "C" uint64_t time_offset;
