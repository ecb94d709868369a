/*
 * Checks three text helpers for HTTP: the status text for a code, the charset read from a
 * Content-Type value, and the decoding of a body to UTF-8 by its label or byte-order mark.
 */
#include <gtest/gtest.h>

#include "cloud/http.hpp"

namespace ombrix {
namespace {

// Only codes the helper knows get a phrase. 299, 599 and 418 fall back to the unknown marker even
// though they sit inside valid ranges.
TEST(HttpStatusText, UsesTheStandardPhraseOrSaysItIsUnknown) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {308, "308 Permanent Redirect"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {418, "418 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

// The parameter name matches in any case, and a quoted value is unquoted with its backslash
// escapes undone. A semicolon inside another parameter's quotes does not split it, and the first
// charset wins. A value with no media type before it, or with no charset at all, gives nullopt.
TEST(ContentTypeCharset, ReadsTheFirstCharsetParameter) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;CHARSET=\"utf-16\"", "utf-16"},
      {"application/soap+xml; action=\"urn:a;b\"; charset=koi8-r", "koi8-r"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=one; charset=two", "one"},
      {"text/plain; format=flowed", std::nullopt},
      {"charset=utf-8", std::nullopt},  // not a media type
      {"", std::nullopt},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(content_type_charset(ct), want) << ct;
}

TEST(DecodeBodyText, FollowsTheLabelTableAndLetsTheByteOrderMarkWin) {
  // r is the sequence emitted in place of each input unit that cannot be decoded.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    const char* content_type;
    std::string text;
  };
  // A truncated four-byte UTF-8 run yields one r, while the final two-byte run yields two. A bare
  // utf-16 label reads little-endian. A lone leading surrogate before x yields r then x, and an
  // odd trailing byte yields r. Spaces around a charset value are trimmed.
  const Case cases[] = {
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"bad \xF0\x9F\x98 \xC0\xAF", "text/plain; charset=utf-8", "bad " + r + " " + r + r},
      // latin-1 labels mean windows-1252, 0x80..0x9F included
      {"caf\xE9 \x80", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\x93q\x94", "text/plain; charset= US-ASCII ", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"\x81", "text/plain; charset=windows-1252", "\xC2\x81"},
      // unknown label: UTF-8
      {"caf\xC3\xA9", "text/plain; charset=no-such-thing", "caf\xC3\xA9"},
      // UTF-16 by label, with surrogate pairs and a lone surrogate
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
      {std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {std::string("\x3D\xD8x\0", 4), "text/plain; charset=utf-16le", r + "x"},
      {std::string("x\0y", 3), "text/plain; charset=utf-16le", "x" + r},
      // the byte-order mark overrides the label and is removed
      {std::string("\xFF\xFEh\0i\0", 6), "text/xml; charset=iso-8859-1", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/xml; charset=utf-8", "hi"},
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "text/xml; charset=windows-1252", "caf\xC3\xA9"},
      // through iconv
      {"\xC1\xC2", "text/plain; charset=koi8-r", "\xD0\xB0\xD0\xB1"},
      {"\xA4\xA2", "text/plain; charset=euc-jp", "\xE3\x81\x82"},
      {"\x82\xA0" "\xFF" "a", "text/plain; charset=Shift_JIS", "\xE3\x81\x82" + r + "a"},
      {"anything", "text/plain; charset=iso-2022-kr", r},
      {"", "text/plain; charset=replacement", ""},
      {"a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
  };
  // The Content-Type is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace ombrix
