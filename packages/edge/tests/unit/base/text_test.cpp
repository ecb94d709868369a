#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ombrix::text {
namespace {

struct LossyCase {
  std::string in, out;
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98", r},              // truncated 4-byte sequence: one replacement
      {"\xC0\xAF", r + r},              // overlong: two
      {"a\xFF" "b", "a" + r + "b"},
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(AsciiIequals, FoldsOnlyAToZAndNeedsEqualLength) {
  EXPECT_TRUE(ascii_iequals("HTTP", "http"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é are not folded
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("\r", "-"));
}

TEST(PadRight, CountsCodePointsNotBytesAndKeepsLongValuesWhole) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("\xE6\xBC\xA2\xE5\xAD\x97", 6), "\xE6\xBC\xA2\xE5\xAD\x97    ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

}  // namespace
TEST(ConsoleSafe, EscapesControlsAndBidiOverridesAndReplacesBrokenUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"Caf\xC3\xA9 \xE6\xBC\xA2 \"q\" C:\\v", "Caf\xC3\xA9 \xE6\xBC\xA2 \"q\" C:\\v"},
      {"\x1B[2Jclear", "\\u{1b}[2Jclear"},
      {"\x1B]0;title\x07", "\\u{1b}]0;title\\u{7}"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x7F", 2), "\\0\\u{7f}"},
      {"\xC2\x80\xC2\x9B" "31m\xC2\x9F\xC2\xA0", "\\u{80}\\u{9b}31m\\u{9f}\xC2\xA0"},  // C1; U+00A0 kept
      {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", "\xE2\x80\xA7\\u{202a}\\u{202e}\xE2\x80\xAF"},
      // Marks and separators that reorder or break a line; their neighbours kept.
      {"\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\x90", "\xE2\x80\x8D\\u{200e}\\u{200f}\xE2\x80\x90"},
      {"\xD8\x9B\xD8\x9C\xD8\x9D", "\xD8\x9B\\u{61c}\xD8\x9D"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "\xE2\x81\xA5\\u{2066}\\u{2069}\xE2\x81\xAA"},
      {"a\xFF" "b\xC2", "a" + r + "b" + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_safe(c.in), c.out) << c.in;
    EXPECT_EQ(is_console_safe(c.in), c.in == c.out) << c.in;
  }
  EXPECT_EQ(console_safe_quoted("a \"b\" \\ \x1B"), "\"a \\\"b\\\" \\\\ \\u{1b}\"");
}

TEST(EscapeUnsafeUnicode, WritesWhatTheConsoleEscapesAsJsonAndTomlEscapesLeavingTheRest) {
  const std::string bad = "\xFF";
  const LossyCase cases[] = {
      {"caf\xC3\xA9 \\n \"q\"", "caf\xC3\xA9 \\n \"q\""},
      {"\x7F\xC2\x80\xC2\x9B\xC2\xA0", "\\u007F\\u0080\\u009B\xC2\xA0"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200E\\u200F\\u061C"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE", "\\u2028\\u2029\\u202A\\u202E"},
      {"\xE2\x81\xA6\xE2\x81\xA9\xF0\x9F\x98\x80", "\\u2066\\u2069\xF0\x9F\x98\x80"},
      {"a" + bad + "\x01", "a" + bad + "\x01"},  // the writers' own concerns
  };
  for (const auto& c : cases) EXPECT_EQ(escape_unsafe_unicode(c.in), c.out) << c.in;
}

}  // namespace ombrix::text
