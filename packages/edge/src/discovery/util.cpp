/*
 * Small text and byte helpers: decimal parsers that accept only digits and reject overflow instead
 * of wrapping, and a trimmer that strips Unicode white space from both ends but stops at
 * ill-formed UTF-8. Also here are ASCII-only lower-casing, a UTF-8 encoder, random version-4 UUIDs
 * with their hyphenated text, and Base64 and SHA-1 wrappers over the platform layer that throw
 * Error when the platform call fails.
 */
#include "discovery/util.hpp"

#include <limits>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/digest.hpp"

namespace ombrix::discovery {

namespace {

template <typename T>
std::optional<T> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    // This tests for overflow without overflowing: value * 10 + d fits only if value <= (max - d)
    // / 10. For uint32, "4294967295" passes with 429496729 <= 429496729, while "4294967296" fails
    // because 429496729 > 429496728.
    if (value > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

// Decodes the well-formed UTF-8 sequence at `s[i]`; sets `len` to its length.
// Returns nullopt (len = 1) for an ill-formed byte.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes start at C2 because C0 and C1 can only encode overlong forms. E0 and F0 raise the
  // second byte's minimum for the same reason, ED caps it to exclude surrogates, and F4 caps it to
  // stay at or below U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (i + need >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char c = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = need + 1;
  return cp;
}

}  // namespace

std::optional<std::uint32_t> parse_u32_plus(std::string_view text) {
  // At most one '+' is dropped, so "+" and "++7" both give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::uint64_t>(text);
}

std::optional<std::int64_t> parse_i64_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_digits<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (*magnitude > max + 1) return std::nullopt;
    // The magnitude 9223372036854775808 fits only as a negative, so it is returned directly;
    // negating it as int64 would overflow.
    if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    auto cp = decode_at(text, begin, len);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes and never past begin. A longer run is then
    // rejected by decode_at, which ends the trim.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = 1;
    auto cp = decode_at(text, start, len);
    // The sequence must end exactly at end. For a trailing U+3000 (E3 80 80), the scan steps back
    // 2 bytes to the lead byte, decodes a length of 3 and trims it.
    if (!cp || start + len != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 gives C3 A9, because 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Uuid::text() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, which is 36 characters for
    // 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0x0F]);
  }
  return out;
}

Uuid uuid_v4() {
  Uuid id;
  if (!platform::random_bytes(id.bytes)) throw Error("could not draw random bytes for a UUID");
  // Puts version 4 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8,
  // following RFC 4122; every other bit stays random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string base64(std::span<const std::uint8_t> bytes) { return platform::base64(bytes); }

std::string base64(std::string_view bytes) {
  return base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
  auto digest = platform::sha1(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!digest) throw Error("SHA-1 digest failed");
  return *digest;
}

}  // namespace ombrix::discovery
