/*
 * Tests the small text and encoding helpers used by discovery, each against fixed tables or known
 * vectors. They cover strict decimal parsers with range checks, Unicode white-space classification
 * and UTF-8 trimming, ASCII-only lower-casing, random version-4 UUIDs with their text form, and
 * base64 over SHA-1 digests.
 */
#include <gtest/gtest.h>

#include <set>

#include "discovery/util.hpp"

namespace ombrix::discovery {
namespace {

TEST(StrictIntegers, AcceptOnlyAnOptionalSignAndDigits) {
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  // The parsers take one optional sign and then decimal digits only, with leading zeros allowed.
  // Out-of-range input gives nullopt instead of wrapping: 4294967296 = 2^32 fails u32 but fits
  // i64. The u32 parser refuses any minus sign, even on values it could hold.
  const Case cases[] = {
      {"7", 7, 7},
      {"07", 7, 7},
      {"+7", 7, 7},
      {"-7", std::nullopt, -7},
      {"+-7", std::nullopt, std::nullopt},
      {"-+7", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"7.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u32_plus(c.in), c.u32) << c.in;
    EXPECT_EQ(parse_i64_signed(c.in), c.i64) << c.in;
  }
  // The u64 parser accepts a plus sign on its maximum value and refuses one more.
  EXPECT_EQ(parse_u64_plus("+18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64_plus("18446744073709551616"), std::nullopt);
}

TEST(UnicodeWhiteSpace, FollowsTheWhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  // Zero-width space, the byte-order mark and U+180E are not white space for this classifier.
  for (char32_t cp : {0x08, 0x0E, 0x41, 0x200B, 0xFEFF, 0x180E})
    EXPECT_FALSE(is_unicode_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);

  EXPECT_EQ(trim_unicode_ws(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_unicode_ws("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_ws("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space stays
  EXPECT_EQ(trim_unicode_ws("  "), "");
  // An invalid byte is kept as is, and trimming still removes the spaces around it.
  EXPECT_EQ(trim_unicode_ws(" \xFF "), "\xFF");
  // NBSP counts only as the two-byte sequence C2 A0, so a lone A0 byte stays.
  EXPECT_EQ(trim_unicode_ws("\xA0 "), "\xA0");  // a stray continuation byte is no white space
}

TEST(AsciiCase, LowersOnlyAToZ) {
  // The UTF-8 bytes of É pass through unchanged, because only A–Z are lowered.
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}

TEST(Uuid, IsVersion4VariantOneInLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Uuid id = uuid_v4();
    // The high nibble of byte 6 is the version, 4. The top two bits of byte 8 are 10, marking the
    // variant.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    std::string t = id.text();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    // Offset 14 is the version nibble, after 8 hex digits, a hyphen, 4 hex digits and a hyphen.
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(t.find_first_of("89ab", 19), std::string::npos);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef-"), std::string::npos) << t;
    seen.insert(t);
  }
  // All 50 generated UUIDs must be distinct.
  EXPECT_EQ(seen.size(), 50u);
  // Fixed bytes check the 8-4-4-4-12 grouping and lower-case hex.
  Uuid fixed{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x41, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
  EXPECT_EQ(fixed.text(), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
}

TEST(Base64AndSha1, MatchKnownVectors) {
  EXPECT_EQ(base64(std::string_view("")), "");
  EXPECT_EQ(base64(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64(std::string_view("foobar")), "Zm9vYmFy");
  std::string long_input(200, 'x');
  // The 200-byte input encodes to a single line with no wrapping.
  EXPECT_EQ(base64(long_input).find('\n'), std::string::npos);
  EXPECT_EQ(base64(sha1("abc")), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(base64(sha1("")), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

}  // namespace
}  // namespace ombrix::discovery
