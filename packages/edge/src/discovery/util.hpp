#pragma once
// Text, number and crypto helpers shared by the discovery modules.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::discovery {

// --- strict integers -------------------------------------------------------
// Digits only, after an optional sign; no blanks, no junk, no overflow.

// An optional "+", then decimal digits.
std::optional<std::uint32_t> parse_u32_plus(std::string_view text);
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);
// An optional "+" or "-", then decimal digits.
std::optional<std::int64_t> parse_i64_signed(std::string_view text);

// --- white space and case --------------------------------------------------

// U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F,
// 3000 (the White_Space property; U+200B and U+FEFF are not white space).
bool is_unicode_white_space(char32_t cp);
// Trims Unicode white space at both ends of UTF-8 text (ill-formed bytes are
// not white space). The result refers to `text`.
std::string_view trim_unicode_ws(std::string_view text);

// A-Z folded to a-z; nothing else folds (text::ascii_iequals compares so).
std::string ascii_lower(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// --- random, digests, encodings (OpenSSL) ----------------------------------

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Lower-case 8-4-4-4-12 form, 36 characters.
  std::string text() const;
};

// A random version-4 UUID from the system's random source (platform/digest.hpp);
// throws ombrix::Error when no random bytes can be drawn.
Uuid uuid_v4();

// Standard alphabet with padding, no line breaks.
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);

std::array<std::uint8_t, 20> sha1(std::string_view bytes);

}  // namespace ombrix::discovery
