// The system's conversions into UTF-8 (legacy encodings are tabled with the
// HTTP body decoding, in cloud/http_text_test.cpp).
#include <gtest/gtest.h>

#include "platform/text_encoding.hpp"

namespace ombrix {
namespace {

TEST(Utf8FromWide, EncodesEveryPlaneAndReplacesALoneSurrogate) {
  EXPECT_EQ(platform::utf8_from_wide(L""), "");
  EXPECT_EQ(platform::utf8_from_wide(L"caf\u00e9 \u53f0 \U0001F600"), "caf\xC3\xA9 \xE5\x8F\xB0 \xF0\x9F\x98\x80");
  std::wstring lone(1, static_cast<wchar_t>(0xD800));
  lone += L"x";
  EXPECT_EQ(platform::utf8_from_wide(lone), "\xEF\xBF\xBDx");
}

TEST(DecodeToUtf8, AnEncodingNotInTheStandardIsNone) {
  EXPECT_EQ(platform::decode_to_utf8("x", "no-such-encoding"), std::nullopt);
  EXPECT_EQ(platform::decode_to_utf8("x", "koi8-r"), std::nullopt) << "names are the standard's, as written";
}

}  // namespace
}  // namespace ombrix
