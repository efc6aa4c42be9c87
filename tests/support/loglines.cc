/*
 * Splits captured standard error into LogLine values. EntryStarts finds each "LOG(" that opens a
 * line, and ParseLogLines walks each entry with a Cursor that matches the fixed header field by
 * field. Cursor keeps failure once set, so ParseLogLines checks ok() only once, after the whole
 * header. ParseLogLinesOrFail wraps the parser for tests, and CountOccurrences counts substrings.
 */
#include "tests/support/loglines.h"

#include <gtest/gtest.h>

#include <cctype>

namespace qvprof_test {

namespace {

// Start offsets of every "LOG(" that begins a text line.
std::vector<size_t> EntryStarts(const std::string& text) {
  std::vector<size_t> starts;
  size_t pos = 0;
  while ((pos = text.find("LOG(", pos)) != std::string::npos) {
    // A "LOG(" in the middle of a line is not a start, so a message may span lines or quote
    // another log header.
    if (pos == 0 || text[pos - 1] == '\n') starts.push_back(pos);
    pos += 4;
  }
  return starts;
}

// A small cursor over one entry; every step fails once a mismatch is seen.
class Cursor {
 public:
  explicit Cursor(const std::string& s) : s_(s) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }

  void Literal(const char* lit) {
    const std::string l(lit);
    if (ok_ && s_.compare(pos_, l.size(), l) == 0) {
      pos_ += l.size();
    } else {
      ok_ = false;
    }
  }
  // Exactly `width` digits (0: one or more).
  int Digits(size_t width) {
    size_t n = 0;
    while (ok_ && pos_ + n < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_ + n])) &&
           (width == 0 || n < width)) {
      ++n;
    }
    // More than 9 digits fails, which keeps stoi within int range. With width 2, "7:" fails
    // because n is 1.
    if (!ok_ || n == 0 || (width != 0 && n != width) || n > 9) {
      ok_ = false;
      return -1;
    }
    const int v = std::stoi(s_.substr(pos_, n));
    pos_ += n;
    return v;
  }
  // Characters up to (not including) stop, none of them a newline.
  std::string Until(char stop, bool (*allowed)(char)) {
    const size_t start = pos_;
    while (ok_ && pos_ < s_.size() && s_[pos_] != stop && s_[pos_] != '\n' &&
           allowed(s_[pos_])) {
      ++pos_;
    }
    // Fails on an empty field, on the end of text, or on a newline or disallowed character before
    // stop; e.g. level "Info" stops at 'n', which is not ')', and fails.
    if (!ok_ || pos_ == start || pos_ >= s_.size() || s_[pos_] != stop) ok_ = false;
    return ok_ ? s_.substr(start, pos_ - start) : "";
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool AnyChar(char) { return true; }

}  // namespace

bool ParseLogLines(const std::string& text, std::vector<LogLine>* lines, std::string* error) {
  lines->clear();
  const std::vector<size_t> starts = EntryStarts(text);
  if (text.empty()) return true;
  // Text before the first entry is rejected, and so is non-empty text with no entry at all.
  if (starts.empty() || starts[0] != 0) {
    *error = "text does not start with a log line: " + text.substr(0, 80);
    return false;
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string entry = text.substr(starts[i], end - starts[i]);
    LogLine l;
    Cursor c(entry);
    c.Literal("LOG(");
    l.level = c.Until(')', IsUpper);
    c.Literal(") [ ");
    l.hour = c.Digits(2);
    c.Literal(":");
    l.minute = c.Digits(2);
    c.Literal(":");
    l.second = c.Digits(2);
    c.Literal(".");
    l.millis = c.Digits(3);
    c.Literal(" ] @ ");
    l.file = c.Until(':', AnyChar);
    c.Literal(":");
    l.line = c.Digits(0);
    c.Literal("| ");
    if (!c.ok()) {
      *error = "malformed log line: " + entry;
      return false;
    }
    if (entry.back() != '\n') {
      *error = "log line without final newline: " + entry;
      return false;
    }
    // The minus one drops the final newline checked above; newlines inside the message stay.
    l.message = entry.substr(c.pos(), entry.size() - c.pos() - 1);
    lines->push_back(l);
  }
  return true;
}

std::vector<LogLine> ParseLogLinesOrFail(const std::string& text) {
  std::vector<LogLine> lines;
  std::string error;
  // EXPECT rather than ASSERT lets the test go on; on failure the lines parsed before the bad
  // entry are returned.
  EXPECT_TRUE(ParseLogLines(text, &lines, &error)) << error;
  return lines;
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlaps, so "aa" occurs twice in "aaa"; an empty `what`
  // matches at every offset and gives text.size() + 1.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qvprof_test
