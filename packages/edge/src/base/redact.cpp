#include "base/redact.hpp"

#include <cstddef>

namespace ombrix {

namespace {

constexpr std::string_view kStops = "/?#\"'<>[](),`";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: not a well-formed sequence
};

// Strict UTF-8 decoding of the sequence at `pos` (no overlongs, surrogates or
// values above U+10FFFF).
Decoded decode(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (pos + len > s.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The first white space or ASCII character of `stops` at or after `pos`,
// scanning code points; an ill-formed byte counts as one character that is
// not white space.
std::size_t scan_to(std::string_view s, std::size_t pos, std::string_view stops) {
  while (pos < s.size()) {
    Decoded d = decode(s, pos);
    if (d.length == 0) {
      ++pos;
      continue;
    }
    if (is_white_space(d.code_point)) return pos;
    if (d.length == 1 && stops.find(static_cast<char>(d.code_point)) != std::string_view::npos) return pos;
    pos += d.length;
  }
  return pos;
}

// The end of the authority that begins at `pos`.
std::size_t authority_end(std::string_view s, std::size_t pos) { return scan_to(s, pos, kStops); }

// Where a query value ends: the next parameter, the fragment, or the end of
// the URL as texts around it mark it.
constexpr std::string_view kValueStops = "&#\"'<>`)";

std::size_t value_end(std::string_view s, std::size_t pos) { return scan_to(s, pos, kValueStops); }

}  // namespace

Redacted redact_url(std::string_view text) {
  if (text.find("://") == std::string_view::npos || text.find('@') == std::string_view::npos) {
    return Redacted(text);
  }
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t cursor = 0;
  for (;;) {
    std::size_t sep = text.find("://", cursor);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = authority_end(text, start);
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(cursor, start + colon + 1 - cursor));
      out.append("***");
      out.append(authority.substr(at));
      changed = true;
    } else {
      out.append(text.substr(cursor, end - cursor));
    }
    cursor = end;
  }
  if (!changed) return Redacted(text);
  out.append(text.substr(cursor));
  return Redacted(std::move(out));
}

Redacted redact_url_and_query(std::string_view text) {
  Redacted users = redact_url(text);
  const std::string_view in = users.view();
  if (in.find("://") == std::string_view::npos || in.find('?') == std::string_view::npos) return users;
  std::string out;
  out.reserve(in.size());
  bool changed = false;
  std::size_t cursor = 0;
  for (std::size_t sep; (sep = in.find("://", cursor)) != std::string_view::npos;) {
    std::size_t pos = authority_end(in, sep + 3);
    // The path, up to the query; a URL without one ends where a value would.
    std::size_t end = value_end(in, pos);
    std::size_t query = in.substr(pos, end - pos).find('?');
    out.append(in.substr(cursor, pos - cursor));
    cursor = pos;
    if (query == std::string_view::npos) continue;
    pos += query;
    // Each parameter: its name up to "=", then the value masked.
    while (pos < in.size() && (in[pos] == '?' || in[pos] == '&')) {
      std::size_t start = pos + 1;
      std::size_t stop = value_end(in, start);
      std::string_view param = in.substr(start, stop - start);
      std::size_t eq = param.find('=');
      std::size_t value = eq == std::string_view::npos ? start : start + eq + 1;
      out.append(in.substr(cursor, value - cursor));
      if (stop > value) {
        out.append("***");
        changed = true;
      }
      cursor = pos = stop;
    }
  }
  if (!changed) return users;
  out.append(in.substr(cursor));
  return Redacted(std::move(out));
}

}  // namespace ombrix
