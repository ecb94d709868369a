#include <gtest/gtest.h>

#include <tuple>

#include "discovery/match.hpp"

namespace ombrix::discovery {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitHelpers, SplitAtTheFirstSeparator) {
  auto s = split_after_scheme("http://a://b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "http");
  EXPECT_EQ(s->second, "a://b");
  EXPECT_FALSE(split_after_scheme("http:/a"));
  auto f = split_first_segment("a/b/c");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "a");
  EXPECT_EQ(f->second, "b/c");
  EXPECT_FALSE(split_first_segment("abc"));
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), std::nullopt);
  EXPECT_EQ(hex_digit_value('%'), std::nullopt);
}

TEST(FirstHttpXaddr, TakesTheFirstHttpOrHttpsSchemeInAnyCase) {
  struct Case {
    Strings xaddrs;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"http://10.0.0.1/onvif"}, "http://10.0.0.1/onvif"},
      {{"HTTP://10.0.0.1/"}, "HTTP://10.0.0.1/"},
      {{"soap.udp://x", "HtTpS://y/"}, "HtTpS://y/"},
      {{"httpx://a/", " http://b/", "10.0.0.1/onvif"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_http_xaddr(c.xaddrs), c.expected);
}

TEST(XaddrHost, DropsUserInformationAndPortAndKeepsBrackets) {
  struct Case {
    Strings xaddrs;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"http://192.168.1.20/onvif/device_service"}, "192.168.1.20"},
      {{"http://admin@192.168.1.20:8080/onvif/device_service"}, "192.168.1.20"},
      {{"http://u:p@w@192.168.1.20:8080/x"}, "192.168.1.20"},
      {{"http://[fe80::1]:80/onvif"}, "[fe80::1]"},
      {{"http://[fe80::1]/onvif"}, "[fe80::1]"},
      {{"http://[fe80::1"}, "[fe80:"},  // no ']': the last ':' cuts, and nothing crashes
      {{"http://cam-7?x=1"}, "cam-7"},
      {{"http://cam-7#top"}, "cam-7"},
      {{"http://010.0.0.1/"}, "010.0.0.1"},
      {{"HTTP://Cam.Local:80"}, "Cam.Local"},
      {{"http://:8080/x"}, std::nullopt},
      {{"http://"}, std::nullopt},
      {{"http://@"}, std::nullopt},
      // The first qualifying XAddr decides even when its host is empty.
      {{"ftp://a/", "http://:80/", "http://10.0.0.2/"}, std::nullopt},
      {{"ftp://a/", "http://10.0.0.3/"}, "10.0.0.3"},
      {{"ftp://a/"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xaddr_host(c.xaddrs), c.expected) << c.xaddrs.back();
}

TEST(NamesHost, AnyHttpXaddrOfTheHostCounts) {
  const std::tuple<Strings, const char*, bool> cases[] = {
      {{"http://10.0.0.2:8080/d"}, "10.0.0.2", true},
      {{"http://[fe80::2]/d", "http://cam.local/d", "https://admin@10.0.0.2/d"}, "10.0.0.2", true},
      {{"http://10.0.0.20/d", "rtsp://10.0.0.2/d"}, "10.0.0.2", false},
      {{"http://10.0.0.2.evil/d"}, "10.0.0.2", false},
      {{}, "10.0.0.2", false},
  };
  for (const auto& [xaddrs, host, named] : cases) EXPECT_EQ(names_host(xaddrs, host), named) << host;
  // The XAddr that names it, not the first one.
  EXPECT_EQ(xaddr_naming({"http://10.0.0.9/d", "rtsp://10.0.0.2/x", "http://10.0.0.2:8080/d", "http://10.0.0.2/e"},
                         "10.0.0.2"),
            "http://10.0.0.2:8080/d");
  EXPECT_EQ(xaddr_naming({"http://10.0.0.9/d"}, "10.0.0.2"), std::nullopt);
}

TEST(ProbeMatchKey, PrefersAddressThenHttpXaddrThenBothLists) {
  struct Case {
    ProbeMatch match;
    std::string expected;
  };
  const Case cases[] = {
      {{{"http://a/"}, {"s1"}, "urn:uuid:1"}, "urn:uuid:1"},
      {{{"http://b/"}, {"s1"}, "urn:uuid:1"}, "urn:uuid:1"},
      {{{"http://a/"}, {}, ""}, ""},
      {{{"ftp://x/", "http://a/", "http://b/"}, {"s1"}, std::nullopt}, "http://a/"},
      {{{"ftp://x/", "y"}, {"s1", "s2"}, std::nullopt}, "ftp://x/ y|s1 s2"},
      {{{"y", "ftp://x/"}, {"s2", "s1"}, std::nullopt}, "y ftp://x/|s2 s1"},
      {{{}, {}, std::nullopt}, "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_match_key(c.match), c.expected);
}

TEST(ScopeValue, ReadsTheFirstMatchingPathSegment) {
  struct Case {
    Strings scopes;
    std::optional<std::string> name;
  };
  const std::string p = "onvif://www.onvif.org/";
  const Case cases[] = {
      {{p + "name/Acme%20Cam"}, "Acme Cam"},
      {{p + "Name/Acme"}, "Acme"},
      {{p + "NAME/Acme"}, "Acme"},
      {{p + "name/Acme/Lobby"}, "Acme/Lobby"},
      {{p + "name/Acme//"}, "Acme"},
      {{p + "name/", p + "name", p + "name/Second"}, "Second"},
      {{"/name/Acme"}, "Acme"},
      {{"//name/Acme"}, "Acme"},
      {{"name/Acme"}, "Acme"},
      {{"onvif://www.onvif.org", p + "name/After"}, "After"},  // no "/" after the authority
      {{p + "type/video_encoder", p + "names/x"}, std::nullopt},
      {{p + "name/%C3%A9"}, "\xC3\xA9"},
      {{p + "name/%FF"}, "\xEF\xBF\xBD"},
      {{p + "name/%zz"}, "%zz"},
      {{p + "name/Acme%4"}, "Acme%4"},
      {{p + "name/Acme%"}, "Acme%"},
      {{p + "name/%%41"}, "%A"},
      {{p + "name/a+b"}, "a+b"},
      {{p + "name/%2F"}, "/"},
      {{p + "name/%00x"}, std::string("\0x", 2)},
      {{p + "name/%2F%2F"}, "//"},  // trailing slashes go before decoding
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_name(c.scopes), c.name) << (c.scopes.empty() ? "" : c.scopes.front());
  EXPECT_EQ(scope_hardware({p + "name/Acme", p + "HARDWARE/X1"}), "X1");
  EXPECT_EQ(scope_hardware({p + "name/Acme"}), std::nullopt);
}

}  // namespace
}  // namespace ombrix::discovery
