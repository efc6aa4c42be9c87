// Typed parsing of configuration text, splitting, padded string lengths and
// path-component sanitising.
#include "qvprof/utils/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loglines.h"

namespace qvprofiler {
namespace {

using qvprof_test::LogLine;
using qvprof_test::ParseLogLinesOrFail;
using qvprof_test::RunInChildCapturingStderr;

// One input text and the value get_value_as<T> must give for it.
template <typename T>
struct ParseCase {
  std::string text;
  T expected;
};

// Every case is read with the same default def, so only the empty-text case of a table expects def
// back; a failure prints the text.
template <typename T>
void ExpectParses(const std::vector<ParseCase<T>>& cases, const T& def) {
  for (const auto& c : cases) {
    EXPECT_EQ(get_value_as<T>(c.text, def), c.expected) << "text '" << c.text << "'";
  }
}

// The expected values follow a base-ten conversion cut to 32 bits: "42abc" stops at the first
// letter, "abc" gives 0 rather than the default, "-1" wraps to 4294967295, 4294967296 and
// 4294967297 keep only their low 32 bits (0 and 1), and "0x10" is read only up to the 'x'.
TEST(ParseTest, Unsigned32) {
  ExpectParses<uint32_t>({{"", 99u},
                          {"42abc", 42u},
                          {"abc", 0u},
                          {" 17", 17u},
                          {"-1", 4294967295u},
                          {"4294967295", 4294967295u},
                          {"4294967296", 0u},
                          {"4294967297", 1u},
                          {"0x10", 0u},
                          {"99999999999999999999", 4294967295u}},  // saturated, then cut
                         99u);
}

// 2147483648 is 2^31, so its low 32 bits have only bit 31 set and read as the smallest int32_t,
// not as a clamped maximum.
TEST(ParseTest, Signed32) {
  ExpectParses<int32_t>({{"", -8},
                         {"-5", -5},
                         {"+12", 12},
                         {"2147483647", 2147483647},
                         {"2147483648", std::numeric_limits<int32_t>::min()},
                         {"99999999999999999999", -1}},  // LONG_MAX cut to 32 bits
                        -8);
}

// At 64 bits nothing is cut: numbers past the maximum stay at the maximum, while "-1" and "-2"
// wrap down from it, and "123 456" stops at the blank.
TEST(ParseTest, Unsigned64) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  ExpectParses<uint64_t>({{"", 5u},
                          {"18446744073709551615", max},
                          {"18446744073709551616", max},
                          {"999999999999999999999999", max},
                          {"-1", max},
                          {"-2", max - 1},
                          {"123 456", 123u}},
                         5u);
}

// Overflow on either side gives the nearest int64_t bound; text with no digits gives 0, not the
// default 3.
TEST(ParseTest, Signed64) {
  ExpectParses<int64_t>({{"", 3},
                         {"-12", -12},
                         {"9223372036854775808", std::numeric_limits<int64_t>::max()},
                         {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
                         {"x", 0}},
                        3);
}

// Each table runs under both defaults, so only "" follows def. The other results depend only on
// the number read: 1, 2 and " 7x" are true, while 0, the negatives, words such as "true" and "yes"
// (read as 0), and "0x1" (read as 0 up to the 'x') are false.
TEST(ParseTest, Bool) {
  for (bool def : {false, true}) {
    ExpectParses<bool>({{"", def},
                        {"1", true},
                        {"2", true},
                        {" 7x", true},
                        {"0", false},
                        {"-1", false},
                        {"-3", false},
                        {"true", false},
                        {"yes", false},
                        {"0x1", false}},
                       def);
  }
}

// Strings come back as written, blanks included; a double takes its leading number ("-1e3x" gives
// -1000.0), and no number at all gives 0.0.
TEST(ParseTest, StringAndDouble) {
  ExpectParses<std::string>({{"", "dflt"}, {" a b ", " a b "}, {"0", "0"}}, "dflt");
  ExpectParses<double>({{"", 1.5}, {"2.25", 2.25}, {"-1e3x", -1000.0}, {"z", 0.0}}, 1.5);
}

// The child keeps setenv and unsetenv away from the other tests. For both lookups, an unset
// variable or absent key and an empty value all give the default. The text "25" reads as every
// type asked for, and as true for a bool.
TEST(ParseTest, EnvironmentAndMapLookups) {
  ASSERT_TRUE(qvprof_test::RunInChild([] {
    const char* var = "QVPROF_TEST_PARSE_VARIABLE";
    unsetenv(var);
    EXPECT_EQ(get_env_value_as<uint32_t>(var, 11u), 11u);
    setenv(var, "", 1);
    EXPECT_EQ(get_env_value_as<uint32_t>(var, 11u), 11u);
    EXPECT_EQ(get_env_value_as<std::string>(var, "d"), "d");
    setenv(var, "25", 1);
    EXPECT_EQ(get_env_value_as<uint64_t>(var, 11u), 25u);
    EXPECT_EQ(get_env_value_as<int64_t>(var, -1), 25);
    EXPECT_TRUE(get_env_value_as<bool>(var, false));
    EXPECT_EQ(get_env_value_as<std::string>(var, "d"), "25");
  }));

  const ConfigMap map = {{"n", "64"}, {"empty", ""}, {"flag", "0"}};
  EXPECT_EQ(key_value_as<uint32_t>(map, "n", 1u), 64u);
  EXPECT_EQ(key_value_as<uint32_t>(map, "empty", 1u), 1u);
  EXPECT_EQ(key_value_as<uint32_t>(map, "absent", 1u), 1u);
  EXPECT_FALSE(key_value_as<bool>(map, "flag", true));
  EXPECT_EQ(key_value_as<std::string>(map, "absent", "x"), "x");
}

// A setting whose text is not wholly a decimal number reads as the
// conversion gives it (configuration key) or as the default (environment
// variable), and a number beyond the range of the setting's type reads as the
// type's nearest bound (a negative one for an unsigned type as the default),
// each with one WARNING naming the setting, the text and the value.
TEST(SettingTextTest, NotANumberIsWarnedAbout) {
  // Set or unset only inside each case's child process, so the test process never sees it.
  const char* var = "QVPROF_TEST_SETTING";
  // Picks which type the generic read below is called with; each type has its own range and
  // warning texts.
  enum Type { kU32, kBool, kU64, kI32, kI64 };
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  struct Case {
    bool env;       // environment variable, else the key "Key" of a section
    Type type;      // read as (default 7)
    const char* text;  // nullptr: unset or absent
    // A 64-bit maximum is stored through a cast to int64_t and is turned back into that maximum by
    // the static_cast<uint64_t> in the kU64 branch.
    int64_t expected;  // compared in the type read (u64max for the largest 64-bit value)
    const char* warning;  // the one WARNING message, nullptr for none
  } cases[] = {
      {false, kU32, "64", 64, nullptr},
      {false, kU32, " 64 ", 64, nullptr},
      {false, kU32, "", 7, nullptr},
      {false, kU32, nullptr, 7, nullptr},
      {false, kU32, "abc", 0, "Setting \"Key\" is not a decimal number: \"abc\"; using 0"},
      {false, kU32, "12x", 12,
       "Setting \"Key\" is not a decimal number: \"12x\"; using its leading number 12"},
      {false, kBool, "true", 0, "Setting \"Key\" is not a decimal number: \"true\"; using 0"},
      {true, kU32, "64", 64, nullptr},
      {true, kU32, " 7 ", 7, nullptr},
      {true, kU32, "", 7, nullptr},
      {true, kU32, nullptr, 7, nullptr},
      {true, kU32, "abc", 7,
       "Environment variable QVPROF_TEST_SETTING is not a decimal number: \"abc\"; "
       "using the default 7"},
      // Blanks only are no value, like an empty text.
      {true, kU32, " ", 7, nullptr},
      {false, kU32, "  ", 7, nullptr},
      {false, kI32, " \t ", 7, nullptr},
      {false, kBool, "  ", 1, nullptr},
      {true, kU32, "60s", 60,
       "Environment variable QVPROF_TEST_SETTING is not a decimal number: \"60s\"; "
       "using its leading number 60"},
      {true, kBool, "yes", 1,
       "Environment variable QVPROF_TEST_SETTING is not a decimal number: \"yes\"; "
       "using the default 1"},
      // Numbers beyond the type: the nearest bound, never a wrapped value.
      {false, kU32, "4294967295", 4294967295, nullptr},
      {false, kU32, "4294967306", 4294967295,
       "Setting \"Key\" is out of range: \"4294967306\"; using the largest value it can "
       "hold, 4294967295"},
      {false, kU32, " -1 ", 7,
       "Setting \"Key\" cannot be negative: \" -1 \"; using the default 7"},
      {false, kU32, "-5x", 7,
       "Setting \"Key\" is not a decimal number: \"-5x\"; using the default 7 (its leading "
       "number is negative)"},
      {false, kU32, "-0", 0, nullptr},
      {false, kU32, "99999999999999999999", 4294967295,
       "Setting \"Key\" is out of range: \"99999999999999999999\"; using the largest value "
       "it can hold, 4294967295"},
      {false, kU32, "4294967297x", 4294967295,
       "Setting \"Key\" is not a decimal number: \"4294967297x\"; using its leading number "
       "limited to the largest value it can hold, 4294967295"},
      {true, kU32, "4294967297", 4294967295,
       "Environment variable QVPROF_TEST_SETTING is out of range: \"4294967297\"; using the "
       "largest value it can hold, 4294967295"},
      {false, kU64, "18446744073709551615", static_cast<int64_t>(u64max), nullptr},
      {false, kU64, "-1", 7, "Setting \"Key\" cannot be negative: \"-1\"; using the default 7"},
      {true, kU64, "99999999999999999999", static_cast<int64_t>(u64max),
       "Environment variable QVPROF_TEST_SETTING is out of range: \"99999999999999999999\"; "
       "using the largest value it can hold, 18446744073709551615"},
      {true, kU64, "-99999999999999999999", 7,
       "Environment variable QVPROF_TEST_SETTING cannot be negative: "
       "\"-99999999999999999999\"; using the default 7"},
      {false, kI32, "-2147483648", -2147483648LL, nullptr},
      {false, kI32, "2147483648", 2147483647,
       "Setting \"Key\" is out of range: \"2147483648\"; using the largest value it can hold, "
       "2147483647"},
      {true, kI32, "-4294967297", -2147483648LL,
       "Environment variable QVPROF_TEST_SETTING is out of range: \"-4294967297\"; using the "
       "smallest value it can hold, -2147483648"},
      {false, kI64, "-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {true, kI64, "9223372036854775808", std::numeric_limits<int64_t>::max(),
       "Environment variable QVPROF_TEST_SETTING is out of range: \"9223372036854775808\"; "
       "using the largest value it can hold, 9223372036854775807"},
      // A flag takes any number: only its sign counts. A negative one keeps
      // the default, like a negative number for any setting that cannot be
      // negative.
      {false, kBool, "99999999999999999999", 1, nullptr},
      {false, kBool, "-0", 0, nullptr},
      {false, kBool, "-1", 1, "Setting \"Key\" cannot be negative: \"-1\"; using the default 1"},
      {true, kBool, " -1", 1,
       "Environment variable QVPROF_TEST_SETTING cannot be negative: \" -1\"; using the "
       "default 1"},
      {false, kBool, "-99999999999999999999", 1,
       "Setting \"Key\" cannot be negative: \"-99999999999999999999\"; using the default 1"},
      {false, kBool, "-2x", 1,
       "Setting \"Key\" is not a decimal number: \"-2x\"; using the default 1 (its leading "
       "number is negative)"},
  };
  // Each case runs in a child with stderr captured, so its log lines can be read and its
  // environment change ends with the child.
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          ConfigMap map;
          // Key cases put the text only into the map; a null text leaves the key absent.
          if (c.text != nullptr && !c.env) map["Key"] = c.text;
          // An environment case sets the variable. Every other case unsets it, so a value
          // inherited from the parent cannot stand in for "unset".
          if (c.text != nullptr && c.env) {
            setenv(var, c.text, 1);
          } else {
            unsetenv(var);
          }
          // The type of def chooses T, so this one lambda reads all five types from either source.
          auto read = [&](auto def) {
            using T = decltype(def);
            return c.env ? get_env_value_as<T>(var, def) : key_value_as<T>(map, "Key", def);
          };
          switch (c.type) {
            case kU32: EXPECT_EQ(read(uint32_t{7}), static_cast<uint32_t>(c.expected)); break;
            // For a flag, expected holds 0 or 1 and is compared as a bool.
            case kBool: EXPECT_EQ(read(true), c.expected != 0); break;
            case kU64: EXPECT_EQ(read(uint64_t{7}), static_cast<uint64_t>(c.expected)); break;
            case kI32: EXPECT_EQ(read(int32_t{7}), static_cast<int32_t>(c.expected)); break;
            case kI64: EXPECT_EQ(read(int64_t{7}), c.expected); break;
          }
        },
        &err))
        << (c.env ? "env " : "key ") << (c.text ? c.text : "(none)");
    // Only WARNING lines are gathered, and they must equal exactly the one expected message or
    // none. Lines of any other level are not checked.
    std::vector<std::string> warnings;
    for (const LogLine& l : ParseLogLinesOrFail(err)) {
      if (l.level == "WARNING") warnings.push_back(l.message);
    }
    const std::vector<std::string> want =
        c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
    EXPECT_EQ(warnings, want)
        << (c.env ? "env " : "key ") << (c.text ? c.text : "(none)") << "\n" << err;
  }
}

// Text settings too: blanks only give the default, silently; any other
// text is the value as written.
TEST(SettingTextTest, BlankTextIsNoValue) {
  // Here no log line of any level may appear, not even an info line.
  const char* var = "QVPROF_TEST_SETTING";
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {{"  ", "dflt"}, {"\t \n", "dflt"}, {"", "dflt"}, {" a ", " a "}};
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(RunInChildCapturingStderr(
        [&] {
          // The key lookup runs before setenv; both must give the same result for the same text.
          EXPECT_EQ(key_value_as<std::string>({{"RecordFile", c.text}}, "RecordFile", "dflt"),
                    c.expected);
          setenv(var, c.text, 1);
          EXPECT_EQ(get_env_value_as<std::string>(var, "dflt"), c.expected);
        },
        &err))
        << "'" << c.text << "'";
    EXPECT_TRUE(ParseLogLinesOrFail(err).empty()) << err;
  }
}

// Empty pieces are dropped: leading, trailing and repeated separators give nothing, so "|||"
// yields no pieces. Blanks inside a piece are kept, and other characters such as commas do not
// split.
TEST(SplitTest, Table) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V pieces;
  } cases[] = {
      {"a|bb|c", {"a", "bb", "c"}},
      {"|x||y|", {"x", "y"}},
      {"", {}},
      {"|||", {}},
      {"|", {}},
      {"plain", {"plain"}},
      {"a|b", {"a", "b"}},
      {" a | b ", {" a ", " b "}},
      {"1,2,3,4,5,6,7|8", {"1,2,3,4,5,6,7", "8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, '|'), c.pieces) << "'" << c.text << "'";
}

// The expected values are the length plus one, rounded up to a multiple of 8: 7 characters give 8,
// 8 give 16, 16 give 24, and 1000 give 1008.
TEST(AlignedStrlenTest, Table) {
  const struct {
    std::string text;
    uint32_t aligned;
  } cases[] = {{"", 8}, {"a", 8}, {"1234567", 8}, {"12345678", 16}, {std::string(15, 'x'), 16},
               {std::string(16, 'x'), 24}, {std::string(1000, 'x'), 1008}};
  for (const auto& c : cases) {
    // Seeded with a value no case has, so the check below shows the plain length is written out, 0
    // for the empty text included.
    uint64_t real = 12345;
    EXPECT_EQ(aligned_strlen(c.text.c_str(), &real), c.aligned) << c.text.size();
    EXPECT_EQ(real, c.text.size());
  }
}

// Each '/' and each control byte (tab, newline, 0x7f) becomes '_', and NUL bytes are dropped. A
// result that is empty, "." or ".." becomes "_": for example ".\0." loses its NUL, becomes "..",
// and then becomes "_". "..." and "../etc" keep their dots.
TEST(SanitizePathComponentTest, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"algo-1", "algo-1"},
      {"ip-10-0-0-1.ec2.internal", "ip-10-0-0-1.ec2.internal"},
      {"a/b", "a_b"},
      {"/", "_"},
      {"../etc", ".._etc"},
      {".", "_"},
      {"..", "_"},
      {"", "_"},
      {std::string("a\0b", 3), "ab"},
      {std::string("\0", 1), "_"},
      {std::string(".\0.", 3), "_"},
      {"tab\there\nnl\x7f", "tab_here_nl_"},
      {"...", "..."},
      {"h\xc3\xa9te", "h\xc3\xa9te"},  // bytes above 0x7f are kept
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out);
}

}  // namespace
}  // namespace qvprofiler
