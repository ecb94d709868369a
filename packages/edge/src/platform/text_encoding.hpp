#pragma once
// Text in the system's other encodings, turned into UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// `bytes` in the legacy encoding the Encoding Standard names `encoding` (its
// canonical name: "IBM866", "ISO-8859-2" … "ISO-8859-16", "ISO-8859-8-I",
// "KOI8-R", "KOI8-U", "macintosh", "windows-874", "windows-1250" …
// "windows-1258", "x-mac-cyrillic", "GBK", "gb18030", "Big5", "EUC-JP",
// "ISO-2022-JP", "Shift_JIS", "EUC-KR"), as UTF-8. A byte that does not
// decode becomes one U+FFFD and decoding goes on after it. None when this
// system cannot decode that encoding.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding);

// The system's wide text (UTF-16 on Windows, UTF-32 elsewhere) as UTF-8,
// each ill-formed unit replaced by U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace ombrix::platform
