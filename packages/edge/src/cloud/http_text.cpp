// Status texts and the decoding of answer bodies to text. No library in the
// stack does WHATWG label mapping, so the label table lives here; UTF-8,
// UTF-16 and windows-1252 are decoded here exactly, the rest by the system.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "cloud/http.hpp"
#include "platform/text_encoding.hpp"

namespace ombrix {

namespace {

// One row of the status table, found by a linear scan in http_status_text.
struct Phrase {
  int code;
  const char* text;
};

// RFC 9110 names, plus the other codes in the IANA registry.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// What decode_body_text does once a label matches. Utf8 goes to text::utf8_lossy, and the UTF-16,
// windows-1252 and x-user-defined kinds go to decoders in this file. Replacement collapses the
// body, and Legacy hands the bytes and the entry's name to the platform decoder.
enum class Enc {
  Utf8,
  Utf16Le,
  Utf16Be,
  Windows1252,
  XUserDefined,
  Replacement,
  Legacy,
};

// One table row. lookup compares each label exactly against a lower-cased key, so a label written
// with an upper-case letter would never match. `name` is read only for Enc::Legacy.
struct Encoding {
  Enc kind;
  const char* name;        // for Enc::Legacy: the Encoding Standard's name
  const char* labels;      // blank-separated, lower case
};

// The WHATWG Encoding Standard's label table.
constexpr Encoding kEncodings[] = {
    {Enc::Utf8, nullptr, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {Enc::Legacy, "IBM866", "866 cp866 csibm866 ibm866"},
    {Enc::Legacy, "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {Enc::Legacy, "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {Enc::Legacy, "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {Enc::Legacy, "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {Enc::Legacy, "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {Enc::Legacy, "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {Enc::Legacy, "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {Enc::Legacy, "ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {Enc::Legacy, "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {Enc::Legacy, "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {Enc::Legacy, "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {Enc::Legacy, "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {Enc::Legacy, "ISO-8859-16", "iso-8859-16"},
    {Enc::Legacy, "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {Enc::Legacy, "KOI8-U", "koi8-ru koi8-u"},
    {Enc::Legacy, "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {Enc::Legacy, "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {Enc::Legacy, "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {Enc::Legacy, "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {Enc::Windows1252, nullptr,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {Enc::Legacy, "windows-1253", "cp1253 windows-1253 x-cp1253"},
    {Enc::Legacy, "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {Enc::Legacy, "windows-1255", "cp1255 windows-1255 x-cp1255"},
    {Enc::Legacy, "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {Enc::Legacy, "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {Enc::Legacy, "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {Enc::Legacy, "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {Enc::Legacy, "GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {Enc::Legacy, "gb18030", "gb18030"},
    {Enc::Legacy, "Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {Enc::Legacy, "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {Enc::Legacy, "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {Enc::Legacy, "Shift_JIS",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {Enc::Legacy, "EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {Enc::Replacement, nullptr,
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {Enc::Utf16Be, nullptr, "unicodefffe utf-16be"},
    {Enc::Utf16Le, nullptr, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {Enc::XUserDefined, nullptr, "x-user-defined"},
};

// windows-1252 0x80..0x9F; every other byte is its own code point.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The UTF-8 bytes of U+FFFD, appended wherever input cannot be decoded.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only these five ASCII whitespace bytes count. A vertical tab is not among them, so it survives
// trimming and stops a label from matching.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only A to Z change. Every other byte, including those of 0x80 and up, passes through as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Returns a narrower view of the same characters. Nothing is copied, so the result is valid only
// as long as the storage behind `s`.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the row that has one label equal to the trimmed, lower-cased input. For example, " UTF-8
// " becomes "utf-8" and matches the first row. A blank or unknown label gives nullptr, which
// decode_body_text treats as UTF-8.
const Encoding* lookup(std::string_view label) {
  std::string key;
  for (char c : trim_ascii(label)) key += ascii_lower(c);
  if (key.empty()) return nullptr;
  for (const auto& e : kEncodings) {
    std::string_view labels = e.labels;
    // Takes the blank-separated labels one at a time. `end` is the next blank, or npos for the
    // last label, which substr then takes whole.
    while (!labels.empty()) {
      auto end = labels.find(' ');
      std::string_view one = labels.substr(0, end);
      if (one == key) return &e;
      if (end == std::string_view::npos) break;
      labels.remove_prefix(end + 1);
    }
  }
  return nullptr;
}

// Encodes one code point as 1 to 4 bytes, chosen by range. For example, 0xE9 is below 0x800, so it
// becomes 0xC0|0x03 = 0xC3 and then 0x80|0x29 = 0xA9. The callers in this file never pass a
// surrogate or anything above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads two-byte units in the given byte order. A high surrogate followed by a low one forms one
// code point, and any unpaired surrogate becomes one replacement character. For example, the
// little-endian bytes 3D D8 00 DE give the units 0xD83D and 0xDE00, so 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, written as four bytes.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  // Only a first guess. A unit above 0x7FF takes three UTF-8 bytes for its two input bytes, so the
  // string may still grow.
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  // Runs while a whole unit remains. A single leftover byte is handled after the loop.
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Only a unit that is actually present can complete the pair. A high surrogate that is the
      // last unit falls through to the replacement.
      if (i + 1 < bytes.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      out += kReplacement;  // the next unit is looked at again on its own
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement;  // odd trailing byte
  return out;
}

// Bytes below 0x80, and from 0xA0 up, map to the same code point; for example, 0xE9 becomes
// U+00E9. Only 0x80 to 0x9F go through kCp1252High, indexed by b - 0x80, so 0x9F reads entry 31.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

// Bytes below 0x80 are kept. Higher bytes map to 0xF780 + (b - 0x80): 0x80 becomes 0xF780 and 0xFF
// becomes 0xF7FF, each written as three UTF-8 bytes.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

}  // namespace

// Builds "<code> <phrase>". For example, 404 gives "404 Not Found", while 299 is absent from the
// table and gives "299 <unknown status code>". Zero and negative codes are formatted the same way.
std::string http_status_text(int status) {
  std::string out = std::to_string(status) + " ";
  auto it = std::find_if(std::begin(kPhrases), std::end(kPhrases), [&](const Phrase& p) { return p.code == status; });
  out += it != std::end(kPhrases) ? it->text : "<unknown status code>";
  return out;
}

// Returns the first charset value with its case kept, since lookup lower-cases it later. Gives
// nullopt when there is none, or when the part before ';' lacks a slash with text on both sides.
// For example, `text/html; Charset="utf-8"` gives utf-8, while `text; charset=utf-8` gives
// nullopt.
std::optional<std::string> content_type_charset(std::string_view ct) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = ct.find(';');
  std::string_view essence = trim_ascii(ct.substr(0, i));
  auto slash = essence.find('/');
  if (slash == npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  // Each pass starts with `i` on a ';' and reads one parameter. `i` becomes npos once no further
  // ';' is found.
  while (i != npos && i < ct.size()) {
    ++i;  // past ';'
    std::size_t j = i;
    while (j < ct.size() && ct[j] != '=' && ct[j] != ';') ++j;
    std::string name;
    for (char c : trim_ascii(ct.substr(i, j - i))) name += ascii_lower(c);
    // A final parameter with no '=' ends the search.
    if (j >= ct.size()) break;
    // A parameter with no '=' before the next ';' is skipped, and the loop restarts at that ';'.
    if (ct[j] == ';') {
      i = j;
      continue;
    }
    ++j;  // past '='
    std::string value;
    // A quoted value runs to the next unescaped quote, and a backslash keeps the character after
    // it literally. Text between the closing quote and the next ';' is ignored. A missing closing
    // quote takes the rest of the string.
    if (j < ct.size() && ct[j] == '"') {
      for (++j; j < ct.size() && ct[j] != '"'; ++j) {
        if (ct[j] == '\\' && j + 1 < ct.size()) ++j;
        value += ct[j];
      }
      j = ct.find(';', j);
    } else {
      // An unquoted value runs to the next ';' or to the end, trimmed of ASCII whitespace. An
      // empty value gives an empty label, which lookup rejects.
      std::size_t k = ct.find(';', j);
      value = std::string(trim_ascii(ct.substr(j, k == npos ? npos : k - j)));
      j = k;
    }
    if (name == "charset") return value;  // the first one counts
    i = j;
  }
  return std::nullopt;
}

// The byte-order mark is tested before any header and stripped from the output: three bytes for
// UTF-8, two for UTF-16. Without one, the charset label picks the decoder, and a missing, blank or
// unknown label ends up at Enc::Utf8.
std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  const Encoding* enc = nullptr;
  if (auto label = content_type_charset(content_type)) enc = lookup(*label);
  switch (enc ? enc->kind : Enc::Utf8) {
    case Enc::Utf8: return text::utf8_lossy(bytes);
    case Enc::Utf16Le: return decode_utf16(bytes, false);
    case Enc::Utf16Be: return decode_utf16(bytes, true);
    case Enc::Windows1252: return decode_windows_1252(bytes);
    case Enc::XUserDefined: return decode_x_user_defined(bytes);
    // A non-empty body becomes one replacement character, whatever its bytes; an empty body stays
    // empty.
    case Enc::Replacement: return bytes.empty() ? std::string() : std::string(kReplacement);
    // `enc` is non-null here, because a null enc selects Enc::Utf8 above. When the platform
    // decoder returns nothing, the bytes are read as lossy UTF-8 rather than failing.
    case Enc::Legacy: {
      auto text = platform::decode_to_utf8(bytes, enc->name);
      return text ? std::move(*text) : text::utf8_lossy(bytes);
    }
  }
  return text::utf8_lossy(bytes);
}

}  // namespace ombrix
