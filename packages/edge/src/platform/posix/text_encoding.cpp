#include "platform/text_encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

namespace ombrix::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Name {
  std::string_view standard;
  const char* iconv;
};

// glibc's names for the Encoding Standard's legacy encodings; ISO-8859-8-I
// differs from ISO-8859-8 only in how it is displayed.
constexpr Name kNames[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},           {"macintosh", "MACINTOSH"},     {"windows-874", "WINDOWS-874"},
    {"windows-1250", "CP1250"},     {"windows-1251", "CP1251"},     {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},     {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},     {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GBK"},                 {"gb18030", "GB18030"},         {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "WINDOWS-31J"},
    {"EUC-KR", "CP949"},
};

// glibc iconv from `from` to UTF-8; a unit of `unit` bytes that does not
// decode becomes one U+FFFD and decoding goes on after it.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from, std::size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL || in_left < unit) break;  // incomplete sequence at the end
    in += unit;
    in_left -= unit;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // flush a stateful encoding's shift sequence
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer.data(), buffer.size() - dst_left);
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding) {
  for (const auto& n : kNames) {
    if (n.standard == encoding) return iconv_to_utf8(bytes, n.iconv, 1);
  }
  return std::nullopt;
}

// glibc's wchar_t is UCS-4 in the machine's byte order: a surrogate or a
// value past U+10FFFF does not decode.
std::string utf8_from_wide(std::wstring_view wide) {
  std::string_view bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
  return iconv_to_utf8(bytes, "WCHAR_T", sizeof(wchar_t)).value_or(std::string());
}

}  // namespace ombrix::platform
