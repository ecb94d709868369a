#include "base/redact.hpp"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

struct RedactRow {
  const char* name;
  std::string input;
  std::string expected;  // empty: unchanged, and the result must refer to the input
};
void PrintTo(const RedactRow& row, std::ostream* os) { *os << row.name; }


class RedactUrl : public ::testing::TestWithParam<RedactRow> {};

TEST_P(RedactUrl, MasksOnlyThePassword) {
  const RedactRow& row = GetParam();
  Redacted r = redact_url(row.input);
  if (row.expected.empty()) {
    EXPECT_EQ(r.view(), row.input);
    EXPECT_EQ(r.view().data(), row.input.data()) << "an unchanged text must not be copied";
    EXPECT_FALSE(r.changed());
  } else {
    EXPECT_EQ(r.view(), row.expected);
    EXPECT_TRUE(r.changed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactUrl,
    ::testing::Values(
        RedactRow{"full_url", "rtsp://admin:s3cret@192.168.1.20:554/Streaming/101?transport=tcp&x=1",
            "rtsp://admin:***@192.168.1.20:554/Streaming/101?transport=tcp&x=1"},
        RedactRow{"no_user_info", "rtsp://192.168.1.20:554/stream", ""},
        RedactRow{"no_scheme_separator", "admin:pw@host", ""},
        RedactRow{"user_without_colon", "rtsp://admin@host/stream", ""},
        RedactRow{"colon_and_at_in_password", "rtsp://u:p:a@b@host:554/s", "rtsp://u:***@host:554/s"},
        RedactRow{"empty_password", "rtsp://user:@host/s", "rtsp://user:***@host/s"},
        RedactRow{"empty_user", "rtsp://:pw@host/s", "rtsp://:***@host/s"},
        RedactRow{"unencoded_slash_in_password", "rtsp://u:pa/ss@host/s", ""},
        RedactRow{"other_chars_do_not_stop", "rtsp://u:a\\|;{}%b@h/s", "rtsp://u:***@h/s"},
        RedactRow{"ipv6_host", "rtsp://u:p@[::1]:554/s", "rtsp://u:***@[::1]:554/s"},
        RedactRow{"two_urls", "first rtsp://a:x@h1/s then, http://b:y@h2 end", "first rtsp://a:***@h1/s then, http://b:***@h2 end"},
        RedactRow{"second_url_only", "rtsp://h1/s and rtsp://b:y@h2", "rtsp://h1/s and rtsp://b:***@h2"},
        RedactRow{"at_only_in_path", "rtsp://host/path@x?q=a:b@c", ""},
        RedactRow{"nbsp_after_separator", "rtsp://\u00A0u:p@host", ""},
        RedactRow{"ideographic_space_after_separator", "rtsp://\u3000u:p@host", ""},
        RedactRow{"zero_width_space_is_not_white_space", "rtsp://u\u200B:p@host", "rtsp://u\u200B:***@host"},
        RedactRow{"quoted_url", "Input \"rtsp://u:p@host\": refused", "Input \"rtsp://u:***@host\": refused"},
        RedactRow{"no_scheme_letters", "://u:p@h", "://u:***@h"},
        RedactRow{"invalid_byte_in_user_info", "rtsp://u\xFFx:p@h/s", "rtsp://u\xFFx:***@h/s"},
        RedactRow{"truncated_sequence_at_end", "rtsp://u:p@h\xE2\x80", "rtsp://u:***@h\xE2\x80"},
        RedactRow{"line_feed_ends_authority", "rtsp://u:p\n@host", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class RedactUrlAndQuery : public ::testing::TestWithParam<RedactRow> {};

TEST_P(RedactUrlAndQuery, MasksThePasswordAndEveryQueryValue) {
  const RedactRow& row = GetParam();
  Redacted r = redact_url_and_query(row.input);
  if (row.expected.empty()) {
    EXPECT_EQ(r.view(), row.input);
    EXPECT_EQ(r.view().data(), row.input.data()) << "an unchanged text must not be copied";
  } else {
    EXPECT_EQ(r.view(), row.expected);
  }
  EXPECT_EQ(redact_url_and_query(r.view()).view(), r.view()) << "masking twice changes nothing more";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactUrlAndQuery,
    ::testing::Values(
        RedactRow{"no_query", "error sending request for url (https://ingest.example/ingest/segments): refused", ""},
        RedactRow{"key_in_an_error_text",
            "error sending request for url (https://ingest.example/api?key=k-51e2/ingest/segments): timed out",
            "error sending request for url (https://ingest.example/api?key=***): timed out"},
        RedactRow{"several_values_and_a_fragment", "https://h/p?a=1&b=two&c=#frag", "https://h/p?a=***&b=***&c=#frag"},
        RedactRow{"bare_value", "https://h/p?k-51e2 and more", "https://h/p?*** and more"},
        RedactRow{"password_too", "https://u:pw@h/p?key=v", "https://u:***@h/p?key=***"},
        RedactRow{"question_mark_outside_every_url", "why? https://h/p is fine", ""},
        RedactRow{"two_urls", "\"https://a/x?t=1\" then https://b/?s=2", "\"https://a/x?t=***\" then https://b/?s=***"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactUrlValue, CopyOwnsItsText) {
  std::string input = "rtsp://u:p@h";  // short: the masked text lives in the small-string buffer
  Redacted a = redact_url(input);
  Redacted b = a;
  std::string_view before = a.view();
  EXPECT_EQ(b.view(), "rtsp://u:***@h");
  EXPECT_NE(b.view().data(), before.data());
  EXPECT_EQ(b.str(), "rtsp://u:***@h");
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// Random texts over the characters that steer the scan: no crash, the
// zero-copy contract, and masking twice changes nothing more.
TEST(RedactUrlFuzz, RandomTextsKeepTheContract) {
  const std::vector<std::string> pieces = {"://", ":", "@", "/", "[", "\"", " ", "\t", "u", "p", "h", "\xC2\xA0",
                                           "\xE3\x80\x80", "\xE2\x80\x8B", "\xFF", "\xE2\x80", "***", "?", "%"};
  std::mt19937 rng(20261215);
  for (int n = 0; n < 20000; ++n) {
    std::string input;
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) input += pieces[rng() % pieces.size()];
    Redacted once = redact_url(input);
    if (!once.changed()) {
      ASSERT_EQ(once.view().data(), input.data()) << input;
      continue;
    }
    ASSERT_NE(once.view().find(":***@"), std::string_view::npos) << input;
    std::string masked = once.str();
    Redacted twice = redact_url(masked);
    ASSERT_EQ(twice.view(), masked) << "input: " << input;
  }
}

}  // namespace
}  // namespace ombrix
