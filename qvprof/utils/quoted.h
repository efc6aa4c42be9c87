// Texts from outside the profiler (setting values, environment variables,
// file names, texts of the platform) as log lines and messages show them:
// escaped, so that no byte of them acts as a control character on a
// terminal or starts a line of its own in the log, and bounded in length.
#pragma once

#include <cstddef>
#include <string>

namespace qvprofiler {

// Longest escaped text that quoted_text shows before it cuts the rest.
constexpr size_t kMaxQuotedChars = 512;

// The text with the bytes outside printable ASCII escaped ("\n", "\t",
// "\r", other bytes as "\xHH", NUL as "\x00"), and the backslash and the
// double quote escaped as "\\" and "\"", so that the escaped text reads
// back unambiguously.
std::string escape_text(const std::string& text);

// escape_text of the text, cut after at most kMaxQuotedChars characters
// (never inside an escape) and then marked "...[cut from N bytes]", N being
// the whole text's length. Every log line that quotes outside text quotes it
// through this.
std::string quoted_text(const std::string& text);
// The same for a C string; a null pointer gives "(null)".
std::string quoted_text(const char* text);

}  // namespace qvprofiler
