// Parsing of captured standard error into the profiler's log lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvprof_test {

struct LogLine {
  std::string level;    // the name between "LOG(" and ")"
  int hour = -1, minute = -1, second = -1, millis = -1;
  std::string file;     // source path
  int line = -1;        // source line
  std::string message;  // everything after "| ", without the final newline
};

// Splits text into log lines. A line starts with "LOG(" at the start of the
// text or after a newline and runs up to the next such start (messages may
// hold newlines). Returns false, with *error set, when some part of the text
// is not a well-formed log line.
bool ParseLogLines(const std::string& text, std::vector<LogLine>* lines, std::string* error);

// The same, failing the current test on malformed text.
std::vector<LogLine> ParseLogLinesOrFail(const std::string& text);

// How many times `what` occurs in text (overlapping occurrences count).
size_t CountOccurrences(const std::string& text, const std::string& what);

}  // namespace qvprof_test
