/*
 * Checks and rewrites UTF-8 text for terminals, logs and JSON or TOML writers, and converts paths
 * to and from UTF-8. Each scanning function walks the input with sequence_length. That call either
 * measures a well-formed sequence for decode, or reports the length of the ill-formed run to skip,
 * so every step advances by one sequence or one run. needs_escape is the one list of code points
 * shared by console_safe, is_console_safe and escape_unsafe_unicode. Those three differ only in
 * how they render what it selects and in what they do with ill-formed runs.
 */
#include "base/text.hpp"

namespace ombrix::text {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 with `bad` set to
// the length of the maximal ill-formed subsequence there (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // Set before any check so that every early return of 0 leaves at least one byte to skip; each
  // accepted continuation byte raises it to k + 1.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte gets the tighter bounds set below: E0 needs A0-BF (no
  // overlong forms), ED stops at 9F (no surrogates), F0 needs 90-BF and F4 stops at 8F (nothing
  // above U+10FFFF). Lead bytes C0, C1 and F5-FF fall to the else branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text: `bad` counts the lead byte and the continuation
    // bytes accepted so far, e.g. E2 82 at the very end gives bad = 2.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

// The code point of the well-formed sequence of `n` bytes at `s[i]`.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return byte(0);
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Controls, and every mark that can reorder or break the line around it.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      std::string digits;
      for (char32_t v = cp; v != 0; v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
      out += "\\u{" + digits + "}";
    }
  }
}

void append_console_safe(std::string& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 1;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      // Each maximal ill-formed run becomes one U+FFFD and is skipped whole, as in utf8_lossy.
      out.append("\xEF\xBF\xBD");
      i += bad;
      continue;
    }
    char32_t cp = decode(text, i, n);
    if (needs_escape(cp)) {
      append_escape(out, cp);
    } else {
      // Only the quoted form escapes these, so the closing quote that console_safe_quoted appends
      // cannot be mistaken for one inside the text.
      if (quoted && (cp == '"' || cp == '\\')) out += '\\';
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string console_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_console_safe(out, text, false);
  return out;
}

std::string console_safe_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_console_safe(out, text, true);
  out += '"';
  return out;
}

std::string console_safe_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    std::size_t nl = text.find('\n');
    append_console_safe(out, text.substr(0, nl), false);
    if (nl == std::string_view::npos) return out;
    // The line feed is written raw between lines, while a carriage return inside a line is still
    // escaped as \r.
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

bool is_console_safe(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 1;
    std::size_t n = sequence_length(text, i, bad);
    // Fails on exactly the two cases where append_console_safe would change the bytes: an
    // ill-formed run or an escaped code point.
    if (n == 0 || needs_escape(decode(text, i, n))) return false;
    i += n;
  }
  return true;
}

std::string escape_unsafe_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 1;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      // Ill-formed runs are copied byte for byte, unlike in console_safe.
      out.append(text.substr(i, bad));
      i += bad;
      continue;
    }
    const char32_t cp = decode(text, i, n);
    if (cp >= 0x20 && needs_escape(cp)) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    std::size_t n = sequence_length(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0, i = 0;
  while (i < utf8.size()) {
    std::size_t bad = 1;
    std::size_t n = sequence_length(utf8, i, bad);
    // An ill-formed run advances by its whole length and counts once, so the count equals the code
    // points in utf8_lossy's output.
    i += n > 0 ? n : bad;
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view utf8, std::size_t width) {
  std::string out(utf8);
  std::size_t n = code_points(utf8);
  // A text already at or past the width is returned unchanged.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string display(const std::filesystem::path& path) {
  try {
    return utf8_lossy(utf8_of(path));
  } catch (...) {
    // Any exception from the conversion yields empty text.
    return {};
  }
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ombrix::text
