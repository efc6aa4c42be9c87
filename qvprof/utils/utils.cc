/*
 * Turns setting texts into typed values, limiting numbers that do not fit and composing one
 * warning per bad text, and adds small text, file, clock and CPU-model helpers plus a
 * resource-usage logger. setting_value_as, setting_value_checked and key_value_in_range all go
 * through read_setting, which calls convert_bounded; get_value_as uses convert directly and never
 * warns. cpu_model_id caches the /proc/cpuinfo parse behind a process-wide pointer. RUsageHelper
 * samples getrusage at construction and logs the differences when destroyed.
 */
#include "qvprof/utils/utils.h"

#include "qvprof/utils/localtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

#include "qvprof/utils/env.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

namespace {

// Converts a non-empty text to T; *used is the number of characters the
// conversion read, 0 when the text has no leading number.
template <typename T>
T convert(const std::string& text, size_t* used);

// conv is strtoul, strtoull, strtol or strtoll in base 10, and its result is cast to T unchecked.
// With no digits the C functions leave end at the start, so *used is 0; leading blanks and a sign
// count towards *used.
template <typename T, typename R>
T convert_with(const std::string& text, size_t* used, R (*conv)(const char*, char**, int)) {
  char* end = nullptr;
  const R v = conv(text.c_str(), &end, 10);
  *used = static_cast<size_t>(end - text.c_str());
  return static_cast<T>(v);
}

template <>
std::string convert<std::string>(const std::string& text, size_t* used) {
  *used = text.size();
  return text;
}
template <>
double convert<double>(const std::string& text, size_t* used) {
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  *used = static_cast<size_t>(end - text.c_str());
  return v;
}
template <>
uint64_t convert<uint64_t>(const std::string& text, size_t* used) {
  return convert_with<uint64_t>(text, used, strtoull);
}
template <>
uint32_t convert<uint32_t>(const std::string& text, size_t* used) {
  return convert_with<uint32_t>(text, used, strtoul);
}
template <>
int32_t convert<int32_t>(const std::string& text, size_t* used) {
  return convert_with<int32_t>(text, used, strtol);
}
template <>
int64_t convert<int64_t>(const std::string& text, size_t* used) {
  return convert_with<int64_t>(text, used, strtoll);
}
template <>
bool convert<bool>(const std::string& text, size_t* used) {
  return convert_with<long>(text, used, strtol) > 0;
}

// Only the empty text falls back to def; blank or non-numeric text still goes through convert, so
// "abc" read as an integer gives 0.
template <typename T>
T value_or_default(const std::string& text, const T& def) {
  size_t used = 0;
  return text.empty() ? def : convert<T>(text, &used);
}

// Where a number stands against the range of the type it is read as.
enum class Fit {
  kInRange,
  kTooLarge,  // above the largest value: limited to it
  kTooSmall,  // below the smallest value of a signed type: limited to it
  kNegative,  // a negative number for an unsigned type: no value of it is near
};

// Converts a non-empty text like convert<T>, except that a number beyond
// the range of T gives T's nearest bound instead of a wrapped or cut value,
// and *fit says so. An unsigned T takes a minus sign before a non-zero
// number as kNegative (the value returned is then 0).
template <typename T>
T convert_bounded(const std::string& text, size_t* used, Fit* fit) {
  *fit = Fit::kInRange;
  if constexpr (std::is_same<T, bool>::value) {
    // A flag is on for a positive number and off for 0; a negative number
    // is neither, and keeps the default like a negative unsigned number.
    const char* s = text.c_str();
    char* end = nullptr;
    // errno is saved and restored so an overflow's ERANGE never reaches the caller; only the sign
    // matters, and the clamped LLONG_MAX or LLONG_MIN keeps it.
    const int saved_errno = errno;
    const long long v = strtoll(s, &end, 10);
    errno = saved_errno;
    *used = static_cast<size_t>(end - s);
    if (v < 0) *fit = Fit::kNegative;
    return v > 0;
  } else if constexpr (!std::is_integral<T>::value) {
    return convert<T>(text, used);
  } else {
    const char* s = text.c_str();
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    T out;
    if constexpr (std::is_unsigned<T>::value) {
      const unsigned long long v = strtoull(s, &end, 10);
      const bool overflow = errno == ERANGE;
      // strtoull accepts a leading minus and negates, so "-1" comes back as the largest unsigned
      // long long without error; the sign is found by hand after the blanks strtoull also skips.
      // "-0" stays in range as 0.
      const char* p = s;
      while (isspace(static_cast<unsigned char>(*p))) ++p;
      if (*p == '-' && (v != 0 || overflow)) {
        *fit = Fit::kNegative;
        out = 0;
      } else if (overflow || v > std::numeric_limits<T>::max()) {
        *fit = Fit::kTooLarge;
        // Example for uint32_t: "5000000000" fits unsigned long long but exceeds 4294967295, so it
        // is kTooLarge and gives 4294967295.
        out = std::numeric_limits<T>::max();
      } else {
        out = static_cast<T>(v);
      }
    } else {
      // On overflow strtoll returns LLONG_MAX or LLONG_MIN, whose sign picks the bound: for
      // int32_t "3000000000" gives kTooLarge and 2147483647, "-3000000000" kTooSmall and
      // -2147483648.
      const long long v = strtoll(s, &end, 10);
      if (errno == ERANGE || v > std::numeric_limits<T>::max() ||
          v < std::numeric_limits<T>::min()) {
        *fit = v > 0 ? Fit::kTooLarge : Fit::kTooSmall;
        out = v > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
      } else {
        out = static_cast<T>(v);
      }
    }
    errno = saved_errno;
    *used = static_cast<size_t>(end - s);
    return out;
  }
}

// The text of a setting as T, with the warning that the text calls for.
// When how is given, what became of the text is stored there, and a
// number beyond T's range is not warned about but reported as kOutOfRange
// (the caller refuses the setting).
template <typename T>
T read_setting(const std::string& name, const std::string& text, const T& def,
               SettingSource source, std::string* warning, SettingRead* how) {
  if (warning != nullptr) warning->clear();
  if (how != nullptr) *how = SettingRead::kDefault;
  // Blanks only are no value: the setting keeps its default, as when empty.
  if (blank_text(text)) return def;
  size_t used = 0;
  Fit fit = Fit::kInRange;
  T value = convert_bounded<T>(text, &used, &fit);
  size_t rest = used;
  while (rest < text.size() && isspace(static_cast<unsigned char>(text[rest]))) ++rest;
  const bool whole = used > 0 && rest == text.size();
  if (whole && fit == Fit::kInRange) {
    if (how != nullptr) *how = SettingRead::kFromText;
    return value;
  }
  // With a SettingRead to fill, a clamped number returns without a warning so the caller can
  // refuse it in its own words; this holds even with trailing text, while kNegative still goes on
  // to the warning and the default.
  if (fit != Fit::kInRange && fit != Fit::kNegative && how != nullptr) {
    *how = SettingRead::kOutOfRange;
    return value;
  }

  // Example: environment variable N read as uint32_t from "12ms" has used 2, whole false and fit
  // kInRange, so the message says it is not a decimal number and uses its leading number 12, and
  // how becomes kFromText.
  std::ostringstream os;
  if (source == SettingSource::kEnvironment) {
    os << "Environment variable " << name;
  } else {
    os << "Setting \"" << name << "\"";
  }
  const char* problem = !whole                    ? " is not a decimal number"
                        : fit == Fit::kNegative ? " cannot be negative"
                                                : " is out of range";
  os << problem << ": \"" << quoted_text(text) << "\"; using ";
  const char* bound = fit == Fit::kTooLarge ? "the largest" : "the smallest";
  if (fit == Fit::kNegative) {
    // No value of the type is near a negative number: the setting keeps
    // its default, as a setting left empty does.
    value = def;
    os << "the default " << value;
    if (!whole) os << " (its leading number is negative)";
  } else if (fit != Fit::kInRange) {
    // Without a SettingRead, "3000000000x" as int32_t is reported as not a decimal number, using
    // its leading number limited to the largest value, 2147483647.
    if (!whole) os << "its leading number limited to ";
    os << bound << " value it can hold, " << value;
  } else if (used > 0) {
    os << "its leading number " << value;
  } else if (source == SettingSource::kEnvironment) {
    // No leading number: an environment variable keeps its default, while a configuration key
    // takes the next branch and uses the conversion's own value, 0 for an integer.
    value = def;
    os << "the default " << value;
  } else {
    os << value;
  }
  const bool kept_default =
      fit == Fit::kNegative || (used == 0 && source == SettingSource::kEnvironment);
  // kFromText here covers a leading number, a clamped one and a configuration key's conversion
  // value; only a negative number or a non-numeric environment text counts as the default.
  if (how != nullptr) *how = kept_default ? SettingRead::kDefault : SettingRead::kFromText;
  if (warning != nullptr) {
    *warning = os.str();
  } else {
    LOG(WARNING) << os.str();
  }
  return value;
}
}  // namespace

template <>
std::string get_value_as<std::string>(const std::string& text, const std::string& def) {
  return value_or_default(text, def);
}
template <>
double get_value_as<double>(const std::string& text, const double& def) {
  return value_or_default(text, def);
}
template <>
uint64_t get_value_as<uint64_t>(const std::string& text, const uint64_t& def) {
  return value_or_default(text, def);
}
template <>
uint32_t get_value_as<uint32_t>(const std::string& text, const uint32_t& def) {
  return value_or_default(text, def);
}
template <>
int32_t get_value_as<int32_t>(const std::string& text, const int32_t& def) {
  return value_or_default(text, def);
}
template <>
int64_t get_value_as<int64_t>(const std::string& text, const int64_t& def) {
  return value_or_default(text, def);
}
template <>
bool get_value_as<bool>(const std::string& text, const bool& def) {
  return value_or_default(text, def);
}

template <typename T>
T setting_value_as(const std::string& name, const std::string& text, const T& def,
                   SettingSource source, std::string* warning) {
  return read_setting<T>(name, text, def, source, warning, nullptr);
}

template <typename T>
SettingRead setting_value_checked(const std::string& name, const std::string& text, const T& def,
                                  SettingSource source, T* value) {
  SettingRead how = SettingRead::kDefault;
  const T v = read_setting<T>(name, text, def, source, nullptr, &how);
  // An out-of-range read leaves *value as it was.
  if (how != SettingRead::kOutOfRange) *value = v;
  return how;
}

// These templates are defined only in this file, so only the explicitly instantiated types can be
// linked against.
template SettingRead setting_value_checked<uint64_t>(const std::string&, const std::string&,
                                                     const uint64_t&, SettingSource, uint64_t*);

template <typename T>
Status key_value_in_range(const ConfigMap& map, const std::string& key, T def, T* value) {
  auto it = map.find(key);
  if (it == map.end()) {
    *value = def;
    return Status::OK();
  }
  SettingRead how = SettingRead::kDefault;
  const T v = read_setting<T>(key, it->second, def, SettingSource::kConfigKey, nullptr, &how);
  // Example: an int32_t key with text "4000000000" gives INVALID_ARGUMENT naming the key and text
  // and asking for a number from -2147483648 to 2147483647; *value keeps what it held.
  if (how == SettingRead::kOutOfRange) {
    std::ostringstream os;
    os << "Invalid " << key << " \"" << quoted_text(it->second) << "\": a number from "
       << std::numeric_limits<T>::min() << " to " << std::numeric_limits<T>::max()
       << " is needed";
    return Status(error::INVALID_ARGUMENT, os.str());
  }
  *value = v;
  return Status::OK();
}

template Status key_value_in_range<int32_t>(const ConfigMap&, const std::string&, int32_t,
                                            int32_t*);

template std::string setting_value_as<std::string>(const std::string&, const std::string&,
                                                   const std::string&, SettingSource,
                                                   std::string*);
template double setting_value_as<double>(const std::string&, const std::string&, const double&,
                                         SettingSource, std::string*);
template uint64_t setting_value_as<uint64_t>(const std::string&, const std::string&,
                                             const uint64_t&, SettingSource, std::string*);
template uint32_t setting_value_as<uint32_t>(const std::string&, const std::string&,
                                             const uint32_t&, SettingSource, std::string*);
template int32_t setting_value_as<int32_t>(const std::string&, const std::string&, const int32_t&,
                                           SettingSource, std::string*);
template int64_t setting_value_as<int64_t>(const std::string&, const std::string&, const int64_t&,
                                           SettingSource, std::string*);
template bool setting_value_as<bool>(const std::string&, const std::string&, const bool&,
                                     SettingSource, std::string*);

bool blank_text(const std::string& text) {
  for (char c : text) {
    if (!isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Runs of delimiters and delimiters at either end give no empty pieces: "a,,b," split on ',' gives
// "a" and "b", and an empty text gives none.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == delimiter) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

uint32_t aligned_strlen(const char* text, uint64_t* real_len) {
  const uint64_t len = strlen(text);
  *real_len = len;
  // Adding 8 counts the NUL and rounds up in one step: a length of 0 or 7 gives 8, 8 or 15 gives
  // 16. The result is narrowed to 32 bits; *real_len keeps the full length.
  return static_cast<uint32_t>((len + 8) & ~uint64_t{7});
}

std::string sanitize_path_component(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // NULs are dropped, not replaced, so a name of NULs only becomes empty and then "_"; bytes
    // from 0x80 up are kept unchanged.
    if (u == 0) continue;
    if (c == '/' || u < 0x20 || u == 0x7f) {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

int open_regular_for_reading(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of executed
  // programs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // errno is captured before strerror and the string assignment can change it, and set again
    // before returning; close below is handled the same way.
    const int err = errno;
    if (error != nullptr) *error = strerror(err);
    errno = err;
    return -1;
  }
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
    if (error != nullptr) *error = strerror(err);
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    if (error != nullptr) *error = "not a regular file";
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // Reads of a regular file never block; clear the flag all the same.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

uint64_t raw_monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t wall_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t get_clock_offset() { return get_clock_offset(Env::Default()); }

uint64_t get_clock_offset(Env* env) {
  constexpr int kPairs = 10;
  uint64_t diffs[kPairs];
  for (int i = 0; i < kPairs; ++i) {
    // Raw is read before wall in each pair; the unsigned subtraction wraps instead of going
    // negative if wall is below raw.
    const uint64_t raw = env->NowRawMonotonicNanos();
    const uint64_t wall = env->NowWallNanos();
    diffs[i] = wall - raw;
  }
  // Sum relative to the first difference: a plain sum of ten differences
  // exceeds 64 bits once the wall clock passes about 1.8e18 ns (2028).
  int64_t rel = 0;
  for (int i = 0; i < kPairs; ++i) rel += static_cast<int64_t>(diffs[i] - diffs[0]);
  // Example: a first difference of 1000 and nine of 1003 give rel 27, 27 / 10 = 2 by truncation,
  // and a mean of 1002.
  const uint64_t mean = diffs[0] + static_cast<uint64_t>(rel / kPairs);

  const uint64_t t0 = env->NowRawMonotonicNanos();
  uint64_t t5 = 0;
  // Six raw readings span five gaps, so cost is the average time of one read. With clocks
  // advancing by one per read, every difference is 1, t0 is 21, t5 is 26, cost is 1 and the offset
  // 0.
  for (int i = 0; i < 5; ++i) t5 = env->NowRawMonotonicNanos();
  const uint64_t cost = (t5 - t0) / 5;
  return mean - cost;
}

std::string parse_cpu_model_id(const std::string& cpuinfo) {
  const size_t n = cpuinfo.size() < 2047 ? cpuinfo.size() : 2047;
  const char* buf = cpuinfo.data();
  size_t pos = 0;
  while (true) {
    // Each pass finds the next newline and checks the line after it, so the text's first line is
    // never matched.
    const void* nl = memchr(buf + pos, '\n', n - pos);
    if (nl == nullptr) return "";
    const size_t line = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
    if (line >= n) return "";
    if (n - line >= 10 && memcmp(buf + line, "model name", 10) == 0) {
      const void* eol = memchr(buf + line, '\n', n - line);
      const size_t end = eol ? static_cast<size_t>(static_cast<const char*>(eol) - buf) : n;
      const void* colon = memchr(buf + line, ':', end - line);
      // A line cut off by the read limit, or without a colon, gives nothing.
      if (eol == nullptr || colon == nullptr) return "";
      size_t v = static_cast<size_t>(static_cast<const char*>(colon) - buf) + 1;
      while (v < end && buf[v] == ' ') ++v;
      return std::string(buf + v, end - v);
    }
    pos = line;
  }
}

std::string get_cpu_model_id() {
  std::string why;
  int fd = open_regular_for_reading("/proc/cpuinfo", &why);
  if (fd < 0) {
    LOG(ERROR) << "Can't find CPU info from /proc/cpuinfo ! " << why;
    return "";
  }
  char buf[2048];
  buf[2047] = 0;
  const ssize_t got = read(fd, buf, 2047);
  if (got <= 0) {
    const int err = errno;
    LOG(ERROR) << "Can't read /proc/cpuinfo ! " << strerror(err);
    close(fd);
    return "";
  }
  close(fd);
  return parse_cpu_model_id(std::string(buf, static_cast<size_t>(got)));
}

const std::string& cpu_model_id() {
  // The cached string is never freed, so the returned reference stays valid for the rest of the
  // process and in a child forked after the first call.
  static std::atomic<const std::string*> model{nullptr};
  const std::string* m = model.load(std::memory_order_acquire);
  if (m != nullptr) return *m;
  const std::string* fresh = new std::string(get_cpu_model_id());
  // Two threads may both read the file; the compare-exchange lets the first pointer win, and on
  // failure loads it into m so the loser deletes its own copy and returns the shared one.
  if (model.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *m;
}

std::string as_timestr(uint64_t ns, bool with_date) {
  const CivilTime t = local_civil_time(static_cast<int64_t>(ns / 1000000000ull));
  char buf[100];
  const long us = static_cast<long>((ns / 1000) % 1000000);
  if (with_date) {
    snprintf(buf, sizeof(buf), "%04lld-%02d-%02d %02d:%02d:%02d.%06ld",
             static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second, us);
  } else {
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%06ld", t.hour, t.minute, t.second, us);
  }
  return buf;
}

namespace {
// Seconds between two timevals, as whole milliseconds of the difference
// divided by 1000.0.
double tv_diff_s(const struct timeval& end, const struct timeval& start) {
  const int64_t us = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 +
                     (static_cast<int64_t>(end.tv_usec) - start.tv_usec);
  // Example: a difference of 1,234,567 us becomes 1234 ms, then 1.234 s.
  return static_cast<double>(us / 1000) / 1000.0;
}
}  // namespace

RUsageHelper::RUsageHelper(const std::string& name) : m_name(name) {
  m_rusage.t_start = wall_clock_ns();
  if (getrusage(RUSAGE_SELF, &m_rusage.at_start) == 0) {
    m_rusage_ok = true;
  } else {
    LOG(WARNING) << "collection of resource usage failed";
    m_rusage_ok = false;
  }
}

RUsageHelper::~RUsageHelper() {
  m_rusage.t_end = wall_clock_ns();
  std::ostringstream os;
  if (m_rusage_ok && getrusage(RUSAGE_SELF, &m_rusage.at_end) == 0) {
    struct timespec ts {};
    uint64_t proc_ns = 0;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
      // CLOCK_PROCESS_CPUTIME_ID counts the whole process's CPU time so far, not only this
      // object's life, unlike the differences below.
      proc_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
    }
    const struct rusage& s = m_rusage.at_start;
    const struct rusage& e = m_rusage.at_end;
    // Max RSS is the peak at the end sample, not a difference; the other counters are end minus
    // start.
    os << m_name << " Self resource usage=\n"
       << "\tCPU user   :" << tv_diff_s(e.ru_utime, s.ru_utime) << "s\n"
       << "\tCPU sys    :" << tv_diff_s(e.ru_stime, s.ru_stime) << "s\n"
       << "\tMax RSS    :" << e.ru_maxrss << "\n"
       << "\tminflt     :" << (e.ru_minflt - s.ru_minflt) << "\n"
       << "\tmajflt     :" << (e.ru_majflt - s.ru_majflt) << "\n"
       << "\tinbloc     :" << (e.ru_inblock - s.ru_inblock) << "\n"
       << "\toutbloc    :" << (e.ru_oublock - s.ru_oublock) << "\n"
       << "\tmsgsnd     :" << (e.ru_msgsnd - s.ru_msgsnd) << "\n"
       << "\tmsgrcv     :" << (e.ru_msgrcv - s.ru_msgrcv) << "\n"
       << "\tnsignal    :" << (e.ru_nsignals - s.ru_nsignals) << "\n"
       << "\tvolconsw   :" << (e.ru_nvcsw - s.ru_nvcsw) << "\n"
       << "\tinvolconsw :" << (e.ru_nivcsw - s.ru_nivcsw) << "\n"
       << "\tproc_cpu_t :" << static_cast<double>(proc_ns / 1000000) / 1000.0 << " (s)\n";
  } else if (m_rusage_ok) {
    LOG(WARNING) << "last collection of resource usage for " << m_name << " failed";
  } else {
    LOG(WARNING) << "Couldn't collect resource utilization at the beginning. No info available";
  }
  // Wall time is truncated to whole milliseconds and logged in every case, after the usage when
  // both samples exist.
  const uint64_t wall_ms = (m_rusage.t_end - m_rusage.t_start) / 1000000;
  os << "Wallclock time for " << m_name << "= " << static_cast<double>(wall_ms) / 1000.0 << " s";
  LOG(INFO) << os.str();
}

}  // namespace qvprofiler

extern "C" {
// Set once during the module's static initialization from a single raw then wall reading, without
// get_clock_offset's averaging or read-cost correction; C linkage and default visibility export it
// under its plain name.
__attribute__((visibility("default"))) uint64_t time_offset = [] {
  const uint64_t raw = qvprofiler::raw_monotonic_ns();
  const uint64_t wall = qvprofiler::wall_clock_ns();
  return wall - raw;
}();
}
