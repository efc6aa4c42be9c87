/*
 * Escapes bytes one at a time into a scratch string and appends each escape only if it still fits
 * the limit, so a cut always falls between escapes. escape_text passes no limit; quoted_text
 * passes the fixed one and adds a note with the full length.
 */
#include "qvprof/utils/quoted.h"

#include <cstdio>

namespace qvprofiler {

namespace {

// Appends the escaped form of one byte.
void append_escaped(unsigned char c, std::string* out) {
  switch (c) {
    case '\n': *out += "\\n"; return;
    case '\t': *out += "\\t"; return;
    case '\r': *out += "\\r"; return;
    case '\\': *out += "\\\\"; return;
    case '"': *out += "\\\""; return;
    default: break;
  }
  // Bytes below space, and from DEL upward, become four-character hex escapes; byte 0x1b gives
  // \x1b. The five-byte buffer holds those four characters plus the terminator.
  if (c < 0x20 || c >= 0x7f) {
    char hex[5];
    snprintf(hex, sizeof(hex), "\\x%02x", c);
    *out += hex;
  } else {
    out->push_back(static_cast<char>(c));
  }
}

// Escapes text until the output would pass `limit` characters; returns the
// number of bytes of text escaped.
size_t escape_into(const std::string& text, size_t limit, std::string* out) {
  std::string one;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    one.clear();
    append_escaped(static_cast<unsigned char>(text[i]), &one);
    if (out->size() + one.size() > limit) break;
    *out += one;
  }
  return i;
}

}  // namespace

std::string escape_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  escape_into(text, std::string::npos, &out);
  return out;
}

std::string quoted_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() < kMaxQuotedChars ? text.size() : kMaxQuotedChars);
  // escape_into returns how many input bytes it consumed, so fewer than the text's size means the
  // output was cut.
  if (escape_into(text, kMaxQuotedChars, &out) < text.size()) {
    out += "...[cut from " + std::to_string(text.size()) + " bytes]";
  }
  return out;
}

std::string quoted_text(const char* text) {
  return text == nullptr ? std::string("(null)") : quoted_text(std::string(text));
}

}  // namespace qvprofiler
