/*
 * Unit tests for text helpers: lossy UTF-8 decoding that replaces each ill-formed run, ASCII-only
 * case-insensitive comparison, and right padding measured in code points.
 */
#include <gtest/gtest.h>

#include "text.hpp"

namespace ombrix::text {
namespace {

struct LossyCase {
  std::string in, out;
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  // The three-byte replacement sequence, repeated once for each ill-formed subsequence in the
  // expected outputs.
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
  // The input is 6 bytes but only two 3-byte code points, so padding to width 6 adds four spaces.
  EXPECT_EQ(pad_right("\xE6\xBC\xA2\xE5\xAD\x97", 6), "\xE6\xBC\xA2\xE5\xAD\x97    ");
  // When the value is already wider than the target width, it is returned unchanged rather than
  // cut.
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

}  // namespace
}  // namespace ombrix::text
