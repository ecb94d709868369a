/*
 * UTF-8 helpers built on one checker. sequence_length measures the well-formed sequence at a
 * position, or the ill-formed run there. utf8_lossy and code_points walk a string with it, and
 * pad_right and display build on those two.
 */
#include "text.hpp"

namespace ombrix::text {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 with `bad` set to
// the length of the maximal ill-formed subsequence there (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 and ED narrow the second byte's range, and F0 and F4 below do the same, using the
    // well-formed UTF-8 byte ranges. C0, C1 and F5–FF fall to the else branch.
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
    // If the input ends partway through, this returns 0 with `bad` covering the bytes matched so
    // far. Example: E2 82 at the end of the input gives bad 2, which becomes one replacement.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each continuation byte that matches extends the ill-formed run.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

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
      // U+FFFD in UTF-8.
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
    // An ill-formed run advances by `bad`, the same span that utf8_lossy replaces with one
    // character.
    i += n > 0 ? n : bad;
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view utf8, std::size_t width) {
  std::string out(utf8);
  std::size_t n = code_points(utf8);
  // The width counts code points, not display columns.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string display(const std::filesystem::path& path) {
  try {
    return utf8_lossy(path.native());
  } catch (...) {
    return {};
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A–Z fold, so non-ASCII bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ombrix::text
