/*
 * Decodes bytes in one of the Encoding Standard's legacy encodings into UTF-8, going through the
 * matching Windows code page and UTF-16. decode_to_utf8 looks up the label by exact match and
 * converts strictly. If strict conversion fails, it decodes piece by piece and puts U+FFFD for
 * each byte that decodes in no way; utf8_from_wide then produces the UTF-8.
 */
#include "platform/text_encoding.hpp"

#include <windows.h>

namespace ombrix::platform {

namespace {

struct CodePage {
  std::string_view standard;
  UINT id;
};

// Windows code pages of the Encoding Standard's legacy encodings. Windows
// has none for ISO-8859-10, -14 and -16.
constexpr CodePage kCodePages[] = {
    {"IBM866", 866},          {"ISO-8859-2", 28592},    {"ISO-8859-3", 28593},   {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},    {"ISO-8859-6", 28596},    {"ISO-8859-7", 28597},   {"ISO-8859-8", 28598},
    {"ISO-8859-8-I", 38598},  {"ISO-8859-13", 28603},   {"ISO-8859-15", 28605},  {"KOI8-R", 20866},
    {"KOI8-U", 21866},        {"macintosh", 10000},     {"windows-874", 874},    {"windows-1250", 1250},
    {"windows-1251", 1251},   {"windows-1253", 1253},   {"windows-1254", 1254},  {"windows-1255", 1255},
    {"windows-1256", 1256},   {"windows-1257", 1257},   {"windows-1258", 1258},  {"x-mac-cyrillic", 10007},
    {"GBK", 936},             {"gb18030", 54936},       {"Big5", 950},           {"EUC-JP", 20932},
    {"ISO-2022-JP", 50220},   {"Shift_JIS", 932},       {"EUC-KR", 949},
};

// The ISO-2022 code pages take no flags, MB_ERR_INVALID_CHARS included.
bool takes_flags(UINT cp) { return cp < 50220 || cp > 50229; }

// Appends to out instead of replacing it, which lets the fallback loop build its result piece by
// piece. On failure out is left as it was.
bool to_wide(UINT cp, DWORD flags, std::string_view bytes, std::wstring& out) {
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  out += wide;
  return true;
}

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding) {
  UINT cp = 0;
  for (const auto& c : kCodePages) {
    // The label must match exactly, case included.
    if (c.standard == encoding) cp = c.id;
  }
  // An unknown label gives none, and so does a listed code page that the system lacks.
  if (cp == 0 || !IsValidCodePage(cp)) return std::nullopt;
  // Empty input is an empty result rather than a failure, because MultiByteToWideChar gives 0 for
  // it.
  if (bytes.empty()) return std::string();
  std::wstring wide;
  // Code pages 50220–50229 are converted without strict checking, so they never take the fallback.
  if (!takes_flags(cp)) {
    if (!to_wide(cp, 0, bytes, wide)) return std::nullopt;
  } else if (!to_wide(cp, MB_ERR_INVALID_CHARS, bytes, wide)) {
    // Character by character: the shortest run of up to four bytes that
    // decodes, else one U+FFFD for the byte and on with the next.
    wide.clear();
    std::size_t i = 0;
    while (i < bytes.size()) {
      std::size_t len = 1;
      // Example: a two-byte character fails at length 1 and decodes at length 2, so i moves on by
      // 2.
      while (len <= 4 && i + len <= bytes.size() && !to_wide(cp, MB_ERR_INVALID_CHARS, bytes.substr(i, len), wide)) {
        ++len;
      }
      // The inner loop ends early only when a piece decoded. Otherwise len passed 4 or the end of
      // the input, and the single byte is replaced.
      if (len <= 4 && i + len <= bytes.size()) {
        i += len;
      } else {
        wide += L'\xFFFD';
        ++i;
      }
    }
  }
  return utf8_from_wide(wide);
}

// Two-pass conversion, and the result is cut to what the second pass wrote, or emptied if that
// pass failed.
std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace ombrix::platform
