/*
 * Turns the EventConfigs setting into capture configurations and perf attributes, and words the
 * messages about them. Each entry between bars is read leniently by CaptureConfig, field after
 * field with any single character as a separator. plain_setting_text and event_config_problem
 * re-read the same text strictly, only to warn about what the lenient reading changed.
 * read_event_configs appends each entry to the caller's vector and refuses a zero period at once.
 * Only after every entry has parsed does it have the kernel open a trial event of each through
 * test_config, which uses the attributes set_event_attr builds.
 */
#include "qvprof/cpu/perf_event_configs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "qvprof/cpu/perf_helpers.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

// Seven fields in the order the constructor reads them; kFieldNames and kFieldMax are indexed
// alike.
constexpr int kFields = 7;
const char* const kFieldNames[kFields] = {"type",    "config",  "period", "sample type",
                                          "precise", "config1", "config2"};
// The largest value of each field: the type is 32 bits wide.
constexpr uint64_t kFieldMax[kFields] = {
    0xFFFFFFFFu,
    std::numeric_limits<uint64_t>::max(),
    std::numeric_limits<uint64_t>::max(),
    std::numeric_limits<uint64_t>::max(),
    std::numeric_limits<uint64_t>::max(),
    std::numeric_limits<uint64_t>::max(),
    std::numeric_limits<uint64_t>::max()};

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads one unsigned field of `max` (2^width - 1) at pos: blanks, an
// optional sign, decimal digits. False ends parsing; *out is then left
// alone at the end of the text, 0 without digits, max on overflow.
bool read_field(const std::string& s, size_t* pos, uint64_t max, uint64_t* out) {
  size_t i = *pos;
  while (i < s.size() && is_blank(s[i])) ++i;
  // Only blanks left: the field is absent, so *out keeps the caller's value.
  if (i == s.size()) {
    *pos = i;
    return false;
  }
  bool negative = false;
  // A sign is accepted on these unsigned fields; a minus wraps the value within the field's width
  // below.
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  // A sign or other character with no digit after it stores 0, so "1,x" sets config to 0.
  if (i == s.size() || !is_digit(s[i])) {
    *out = 0;
    *pos = i;
    return false;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // v*10+d fits exactly when v <= (max-d)/10; for the type (max 4294967295), v 429496729 with d
    // 6 overflows while d 5 gives the maximum itself.
    if (v > (max - d) / 10) overflow = true;
    // Digits after an overflow are still consumed so that *pos lands past the whole number.
    if (!overflow) v = v * 10 + d;
  }
  *pos = i;
  if (overflow) {
    *out = max;
    return false;
  }
  *out = negative ? (0 - v) & max : v;
  return true;
}

// The separator: the next character after blanks, whatever it is.
bool read_separator(const std::string& s, size_t* pos) {
  size_t i = *pos;
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i == s.size()) return false;
  *pos = i + 1;
  return true;
}

// Whether a setting text holds only decimal digits, blanks, signs and
// commas: the characters of the seven-field form.
bool plain_setting_text(const std::string& s) {
  for (char c : s) {
    if (!is_digit(c) && !is_blank(c) && c != '+' && c != '-' && c != ',') return false;
  }
  return true;
}

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// What is wrong with field i of the text ("" when it is one decimal number
// within its field, a sign allowed when it changes nothing).
std::string field_problem(const std::string& raw, int i) {
  const std::string f = trimmed(raw);
  const std::string which =
      "field " + std::to_string(i + 1) + " (" + kFieldNames[i] + ")";
  if (f.empty()) return which + " is empty";
  const size_t first = f[0] == '+' || f[0] == '-' ? 1 : 0;
  // A bare sign, or any non-digit left after trimming such as "0x20" or "1 2", is not one number.
  if (first == f.size() || f.find_first_not_of("0123456789", first) != std::string::npos) {
    return which + " is not one number";
  }
  uint64_t v = 0;
  for (size_t k = first; k < f.size(); ++k) {
    const uint64_t d = static_cast<uint64_t>(f[k] - '0');
    // The same overflow test as read_field, so this names the limit wherever the lenient reading
    // clamped to it.
    if (v > (kFieldMax[i] - d) / 10) {
      return which + " is larger than " + std::to_string(kFieldMax[i]);
    }
    v = v * 10 + d;
  }
  // "-0" passes since it reads as 0, while "-3" is reported though read_field would wrap it.
  if (f[0] == '-' && v != 0) return which + " is negative";
  return "";
}

std::string entry_name(size_t position, const std::string& text) {
  return "Event " + std::to_string(position) + " of EventConfigs (\"" + quoted_text(text) +
         "\")";
}

Status refuse(const std::string& what) {
  LOG(ERROR) << "Invalid perf configuration: " << what;
  return Status(error::INVALID_ARGUMENT, "Perf event configuration is invalid! " + what);
}

}  // namespace

CaptureConfig::CaptureConfig(const std::string& conf_str) {
  size_t pos = 0;
  // v starts at the current type_, so a text of blanks only leaves it unchanged; a failed type
  // stops the reading and the other six fields keep their initial values.
  uint64_t v = type_;
  const bool type_ok = read_field(conf_str, &pos, kFieldMax[0], &v);
  type_ = static_cast<uint32_t>(v);
  if (!type_ok) return;
  uint64_t* fields[] = {&config_, &period_, &sample_type_, &precise_ip_, &config1_, &config2_};
  // fields[i] pairs with kFieldMax[i + 1] because index 0 of the tables is the type, read above.
  for (int i = 0; i < kFields - 1; ++i) {
    if (!read_separator(conf_str, &pos)) return;
    // A failing field may still have stored 0 or its maximum before the remaining fields are
    // skipped.
    if (!read_field(conf_str, &pos, kFieldMax[i + 1], fields[i])) return;
  }
}

std::string CaptureConfig::to_string() const {
  std::ostringstream os;
  // The decimal seven-field form that the warnings print to show what an entry was read as.
  os << type_ << ',' << config_ << ',' << period_ << ',' << sample_type_ << ',' << precise_ip_
     << ',' << config1_ << ',' << config2_;
  return os.str();
}

void set_event_attr(const CaptureConfig& c, perf_event_attr* ec) {
  // The whole structure as this system's headers define it, not only the
  // 112 bytes announced in size.
  memset(ec, 0, sizeof(*ec));
  ec->type = c.type_;
  ec->size = kPerfAttrSize;
  ec->config = c.config_;
  ec->sample_period = c.period_;
  ec->sample_type = c.sample_type_;
  ec->read_format = PERF_FORMAT_ID;
  ec->config1 = c.config1_;
  ec->config2 = c.config2_;
  // Created disabled: nothing is counted until an enable ioctl.
  ec->disabled = 1;
  ec->inherit = 0;
  ec->exclude_kernel = 1;
  ec->exclude_hv = 1;
  ec->exclude_idle = 1;
  ec->mmap = 1;
  ec->task = 1;
  // precise_ip is a two-bit field; a configured 5 opens as 1, which event_config_problem warns
  // about.
  ec->precise_ip = c.precise_ip_ & 3;
  ec->sample_id_all = 1;
  ec->exclude_callchain_kernel = 1;
  ec->mmap2 = 0;
  ec->branch_sample_type = 0;
}

bool test_config(const CaptureConfig& c, PerfSys* sys, std::string* why) {
  perf_event_attr attr;
  set_event_attr(c, &attr);
  // The trial event differs from set_event_attr's attributes in these two fields only.
  attr.exclude_callchain_kernel = 0;
  attr.read_format = 0;
  errno = 0;
  // Closed at once on success: only whether the kernel accepts the attributes matters here.
  const int fd = sys->PerfEventOpen(&attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd >= 0) {
    sys->Close(fd);
    return true;
  }
  const int err = errno;
  // An errno of 0 leaves *why empty, and read_event_configs then adds no parenthesis to its
  // message.
  if (why != nullptr) *why = err != 0 ? strerror(err) : "";
  VLOG(1) << "Failed to open perf handle! " << strerror(err) << "\n"
          << "Event config was type= " << decode_perf_event_type(c.type_)
          << ", config= " << decode_perf_config(c.type_, c.config_) << ", period= " << c.period_
          << ", precise= " << c.precise_ip_
          << ", sample_type_= " << decode_sample_type(c.sample_type_);
  return false;
}

std::string event_config_problem(const std::string& text, const CaptureConfig& read) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // With comma at npos the length is npos and substr takes the rest; "1,2," thus splits into
    // "1", "2" and an empty third field.
    fields.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string form;
  // Only the first field with a problem is reported, and a field count only when every present
  // field is sound.
  for (int i = 0; i < kFields && i < static_cast<int>(fields.size()); ++i) {
    form = field_problem(fields[i], i);
    if (!form.empty()) break;
  }
  if (form.empty() && fields.size() < static_cast<size_t>(kFields)) {
    form = "it has " + std::to_string(fields.size()) + " fields; the others keep their defaults";
  } else if (form.empty() && fields.size() > static_cast<size_t>(kFields)) {
    form = "it has " + std::to_string(fields.size()) + " fields; those after the seventh are "
           "ignored";
  }
  std::string out;
  if (!form.empty()) out = "is not seven decimal numbers separated by commas: " + form;
  // Checked on the parsed value, so this shows even when the text's form is fine.
  if (read.precise_ip_ > 3) {
    out += std::string(out.empty() ? "" : ", and ") + "asks for precise " +
           std::to_string(read.precise_ip_) +
           ", beyond 3: only its low two bits count, so the event is opened with precise " +
           std::to_string(read.precise_ip_ & 3);
  }
  return out;
}

Status read_event_configs(const std::string& text, uint64_t sample_type, PerfSys* sys,
                          std::vector<CaptureConfig>* out) {
  std::vector<std::string> entries;
  for (const std::string& piece : split(text, '|')) {
    // Blanks only are no entry, like nothing between two bars.
    if (blank_text(piece)) continue;
    entries.push_back(piece);
    out->emplace_back(piece);
    CaptureConfig& c = out->back();
    // Sample bits the caller does not allow are dropped: an entry asking for 743 under a mask of 7
    // keeps 7.
    c.sample_type_ &= sample_type;
    // Positions count only non-blank entries from 1, so a blank piece before an entry does not
    // shift its number.
    const std::string name = entry_name(entries.size(), piece);
    // Any character separates fields, so "1000000x" or "0x20D1" parse into
    // something else than what was meant: say what it became.
    if (!plain_setting_text(piece)) {
      LOG(WARNING) << name << " holds characters other than decimal digits, blanks, signs and "
                   << "commas; it reads as " << c.to_string();
    } else {
      const std::string problem = event_config_problem(piece, c);
      if (!problem.empty()) {
        LOG(WARNING) << name << " " << problem << "; it reads as " << c.to_string();
      }
    }
    // A period of 0 makes a counting event: it would never sample.
    if (c.period_ == 0) {
      // The refused entry, and those before it, stay appended to *out.
      return refuse(name + " has a sampling period of 0 and would sample nothing");
    }
  }
  if (entries.empty()) {
    LOG(ERROR) << "Invalid perf configuration " << quoted_text(text);
    return Status(error::INVALID_ARGUMENT,
                  "Perf event configuration is invalid! Event was " + quoted_text(text));
  }
  // *out may already hold configurations from before the call; first indexes the ones this call
  // appended, in entry order.
  const size_t first = out->size() - entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const CaptureConfig& c = (*out)[first + i];
    std::string why;
    // Kernel trials start only after every entry parsed, so a zero period anywhere is refused
    // before any event is opened.
    if (!test_config(c, sys, &why)) {
      return refuse(entry_name(i + 1, entries[i]) + " is refused by the kernel" +
                    (why.empty() ? std::string() : " (" + why + ")") + "; it reads as " +
                    c.to_string());
    }
  }
  return Status::OK();
}

std::string event_types_text(const std::vector<CaptureConfig>& configs) {
  std::vector<uint32_t> seen;
  std::string out;
  for (const CaptureConfig& c : configs) {
    // The linear search keeps first-seen order: types 1, 9, 1 yield the decoded name of type 1,
    // then "type 9".
    if (std::find(seen.begin(), seen.end(), c.type_) != seen.end()) continue;
    seen.push_back(c.type_);
    if (!out.empty()) out += ", ";
    // Types above PERF_TYPE_BREAKPOINT are dynamic PMU numbers without fixed names, so they are
    // printed as numbers.
    out += c.type_ <= PERF_TYPE_BREAKPOINT ? decode_perf_event_type(c.type_)
                                           : "type " + std::to_string(c.type_);
  }
  return out;
}

bool machine_lacks_event(int err) { return err == ENOENT || err == EOPNOTSUPP; }

std::string builtin_event_failure(size_t position, const CaptureConfig& c, int err) {
  return "Event " + std::to_string(position) + " of the built-in \"EventConfigs\" (" +
         c.to_string() + ") cannot be opened on this machine: " + strerror(err) +
         "; set \"EventConfigs\" to events it has: software events need no hardware "
         "counters, e.g. \"1,0,1000000,743,0,0,0\" (cpu-clock every 1 ms)";
}

std::string sample_type_bits_text(uint64_t sample_type) {
  // decode_sample_type names bits 0 to 19.
  constexpr uint64_t kNamed = (uint64_t{1} << 20) - 1;
  // For 0x100007 this prints the decoded bits 0x7, then " | unknown bits 0x100000".
  const uint64_t unknown = sample_type & ~kNamed;
  if (unknown == 0) return decode_sample_type(sample_type);
  std::ostringstream os;
  if ((sample_type & kNamed) != 0) os << decode_sample_type(sample_type & kNamed) << " | ";
  os << "unknown bits 0x" << std::hex << unknown;
  return os.str();
}

}  // namespace qvprofiler
