/*
 * Tests pin the exact SOAP requests sent to ONVIF devices: the namespace constants and action
 * URIs, the request bodies, the envelope with and without a WS-Security UsernameToken, and the
 * clock arithmetic behind the token's Created time. Bodies come from the get_*_body functions and
 * are wrapped by soap_envelope, which adds a Security header only when it is given a token.
 * username_token takes credentials, a time and a caller-supplied nonce, so fixed nonces give
 * reproducible digests. corrected_time applies the camera offset from clock_offset_seconds to
 * local time.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "discovery/soap.hpp"
#include "discovery/util.hpp"

namespace ombrix::discovery {
namespace {

using namespace std::chrono;
using namespace date::literals;

// Each length is pinned, so a changed character count in any constant fails here.
TEST(SoapConstants, HaveTheirStandardLengths) {
  EXPECT_EQ(kDeviceNamespace.size(), 38u);
  EXPECT_EQ(kMedia1Namespace.size(), 37u);
  EXPECT_EQ(kMedia2Namespace.size(), 37u);
  EXPECT_EQ(kSchemaNamespace.size(), 33u);
  EXPECT_EQ(kSoapEnvelopeNamespace.size(), 39u);
  EXPECT_EQ(kWsseNamespace.size(), 81u);
  EXPECT_EQ(kWsuNamespace.size(), 82u);
  EXPECT_EQ(kPasswordDigestType.size(), 97u);
  EXPECT_EQ(kBase64BinaryEncoding.size(), 94u);
  EXPECT_EQ(get_system_date_and_time_action(), "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime");
  EXPECT_EQ(get_services_action(), "http://www.onvif.org/ver10/device/wsdl/GetServices");
  // The bool selects the ver20 media namespace when true and ver10 when false.
  EXPECT_EQ(get_profiles_action(true), "http://www.onvif.org/ver20/media/wsdl/GetProfiles");
  EXPECT_EQ(get_profiles_action(false), "http://www.onvif.org/ver10/media/wsdl/GetProfiles");
  EXPECT_EQ(get_stream_uri_action(true), "http://www.onvif.org/ver20/media/wsdl/GetStreamUri");
  EXPECT_EQ(get_stream_uri_action(false), "http://www.onvif.org/ver10/media/wsdl/GetStreamUri");
}

TEST(SoapBodies, AreExactTexts) {
  EXPECT_EQ(get_system_date_and_time_body(),
            R"(<tds:GetSystemDateAndTime xmlns:tds="http://www.onvif.org/ver10/device/wsdl"/>)");
  EXPECT_EQ(get_services_body(),
            R"(<tds:GetServices xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)"
            R"(<tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>)");
  EXPECT_EQ(get_profiles_body(true),
            R"(<tr2:GetProfiles xmlns:tr2="http://www.onvif.org/ver20/media/wsdl"><tr2:Type>All</tr2:Type>)"
            R"(</tr2:GetProfiles>)");
  EXPECT_EQ(get_profiles_body(false), R"(<trt:GetProfiles xmlns:trt="http://www.onvif.org/ver10/media/wsdl"/>)");
  EXPECT_EQ(get_stream_uri_body(true, "main_0"),
            R"(<tr2:GetStreamUri xmlns:tr2="http://www.onvif.org/ver20/media/wsdl"><tr2:Protocol>RTSP</tr2:Protocol>)"
            R"(<tr2:ProfileToken>main_0</tr2:ProfileToken></tr2:GetStreamUri>)");
  // The profile token is XML-escaped before it is placed in the body.
  EXPECT_EQ(get_stream_uri_body(false, "a<b&c"),
            R"(<trt:GetStreamUri xmlns:trt="http://www.onvif.org/ver10/media/wsdl" )"
            R"(xmlns:tt="http://www.onvif.org/ver10/schema"><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>)"
            R"(<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>)"
            R"(<trt:ProfileToken>a&lt;b&amp;c</trt:ProfileToken></trt:GetStreamUri>)");
  // Only the five markup characters are escaped; control characters and newlines pass through
  // unchanged.
  EXPECT_EQ(xml_escape("&<>'\"x\x01\n"), "&amp;&lt;&gt;&apos;&quot;x\x01\n");
  EXPECT_EQ(xml_escape("Profile_1"), "Profile_1");
}

TEST(SoapEnvelope, WithoutATokenHasNoHeader) {
  const std::string envelope = soap_envelope(get_system_date_and_time_body(), std::nullopt);
  EXPECT_EQ(envelope,
            R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)"
            R"(<s:Body><tds:GetSystemDateAndTime xmlns:tds="http://www.onvif.org/ver10/device/wsdl"/></s:Body>)"
            R"(</s:Envelope>)");
  // The exact byte count is pinned as well as the text.
  EXPECT_EQ(envelope.size(), 208u);
}

// A fixed nonce makes the Base64 nonce text and the digest reproducible.
const std::array<std::uint8_t, 16> kNonce{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x41, 0xd1,
                                          0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The username is escaped in the header, the password appears only through its digest, and Created
// is written to the whole second with a Z suffix.
TEST(SoapEnvelope, WithATokenCarriesTheEscapedUserNameAndTheDigest) {
  const UsernameToken token =
      username_token({"a&b", "secret"}, date::sys_days(2024_y / 5 / 1) + 8h + 30min, std::span(kNonce));
  const std::string envelope = soap_envelope(get_services_body(), token);
  EXPECT_EQ(envelope,
            R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)"
            R"(<s:Header><wsse:Security s:mustUnderstand="true" )"
            R"(xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" )"
            R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)"
            R"(<wsse:UsernameToken><wsse:Username>a&amp;b</wsse:Username><wsse:Password )"
            R"(Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)"
            R"(ToIso7VRjmUB3O6nwn55Wn4EqX4=</wsse:Password><wsse:Nonce )"
            R"(EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">)"
            R"(a6e6YC3rZhHLfYJXS2GmyY==</wsse:Nonce><wsu:Created>2024-05-01T08:30:00Z</wsu:Created>)"
            R"(</wsse:UsernameToken></wsse:Security></s:Header><s:Body><tds:GetServices )"
            R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:IncludeCapability>false</tds:IncludeCapability>)"
            R"(</tds:GetServices></s:Body></s:Envelope>)");
  // The plain password must not appear anywhere in the envelope.
  EXPECT_EQ(envelope.find("secret"), std::string::npos);
}

TEST(UsernameTokenDigest, MatchesIndependentlyComputedVectors) {
  // Computed with the openssl command line and Python hashlib.
  const std::array<std::uint8_t, 16> zero_nonce{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  const CreatedTime t0 = date::sys_days(2024_y / 5 / 1) + 8h + 30min;
  struct Case {
    std::array<std::uint8_t, 16> nonce;
    CreatedTime created;
    std::string password, nonce_text, created_text, digest;
  };
  // The second row shows that the sub-second part is dropped before digesting: 999 ms later gives
  // the same Created text and the same digest, while one second later changes both. Non-ASCII
  // bytes and markup characters in a password feed the digest, and an empty password still gives a
  // digest.
  const Case cases[] = {
      {kNonce, t0, "secret", "a6e6YC3rZhHLfYJXS2GmyY==", "2024-05-01T08:30:00Z", "ToIso7VRjmUB3O6nwn55Wn4EqX4="},
      {kNonce, t0 + 999ms, "secret", "a6e6YC3rZhHLfYJXS2GmyY==", "2024-05-01T08:30:00Z",
       "ToIso7VRjmUB3O6nwn55Wn4EqX4="},
      {kNonce, t0 + 1s, "secret", "a6e6YC3rZhHLfYJXS2GmyY==", "2024-05-01T08:30:01Z", "yet3uio2iha86QeVJVH8piv+PW4="},
      {kNonce, t0, "p\xC3\xA4ss w0rd&<", "a6e6YC3rZhHLfYJXS2GmyY==", "2024-05-01T08:30:00Z",
       "Cd+BtNG6miwpPa3iplkxoWBaQxA="},
      {zero_nonce, t0, "", "AAAAAAAAQACAAAAAAAAAAA==", "2024-05-01T08:30:00Z", "IuPexDQgMsvhgOrvM+m1frdJgnQ="},
      // A camera clock 60 s ahead of a local 08:29:00.750.
      {kNonce, corrected_time(date::sys_days(2024_y / 5 / 1) + 8h + 29min + 750ms, 60), "secret",
       "a6e6YC3rZhHLfYJXS2GmyY==", "2024-05-01T08:30:00Z", "ToIso7VRjmUB3O6nwn55Wn4EqX4="},
      // Clamped to the four-digit years whatever the camera's clock says.
      {kNonce, corrected_time(system_clock::time_point(), INT64_MAX), "secret", "a6e6YC3rZhHLfYJXS2GmyY==",
       "9999-12-31T23:59:59Z", "szJ5B8MGGAxJYd7G7ruO6FZ8MYg="},
      {kNonce, corrected_time(system_clock::time_point(), INT64_MIN), "secret", "a6e6YC3rZhHLfYJXS2GmyY==",
       "0000-01-01T00:00:00Z", "aVp2nRKk0AW7Uei38ZF4ZAKJY4A="},
  };
  // The username is passed through unchanged, and every field of the token is checked.
  for (const auto& c : cases) {
    UsernameToken t = username_token({"admin", c.password}, c.created, std::span(c.nonce));
    EXPECT_EQ(t.username, "admin");
    EXPECT_EQ(t.nonce, c.nonce_text);
    EXPECT_EQ(t.created, c.created_text);
    EXPECT_EQ(t.password_digest, c.digest) << c.created_text;
  }
  // A random nonce taken from a fresh UUID must change the digest for the same password and time.
  auto fresh = uuid_v4();
  EXPECT_NE(username_token({"admin", "secret"}, t0, std::span(fresh.bytes)).password_digest,
            "ToIso7VRjmUB3O6nwn55Wn4EqX4=");
}

// corrected_time truncates to microseconds and then adds the offset in seconds; a result past year
// 9999 is clamped to the last microsecond before year 10000.
TEST(ClockArithmetic, SaturatesAndClamps) {
  const auto now = date::sys_days(2024_y / 5 / 1) + 8h + 29min + 750ms;
  EXPECT_EQ(corrected_time(now, -60), floor<microseconds>(now) - 60s);
  EXPECT_EQ(corrected_time(now, 0), floor<microseconds>(now));
  // Year 2147483647 from the camera: far beyond 9999, still a valid stamp.
  EXPECT_EQ(corrected_time(now, 67767976233532799), CreatedTime(date::sys_days(10000_y / 1 / 1)) - 1us);
  // The camera time minus local time gives 60 against 08:29:00.750 and -60 for 08:28:00, matching
  // a subtraction from the local time with its fraction dropped.
  EXPECT_EQ(clock_offset_seconds(sys_seconds(date::sys_days(2024_y / 5 / 1) + 8h + 30min), now), 60);
  EXPECT_EQ(clock_offset_seconds(sys_seconds(date::sys_days(2024_y / 5 / 1) + 8h + 28min), now), -60);
  // An offset that would overflow saturates at INT64_MIN instead of wrapping.
  EXPECT_EQ(clock_offset_seconds(sys_seconds(seconds(INT64_MIN)), now), INT64_MIN);
}

// The text is the kind's phrase, followed by ": " and the detail when the error carries one.
TEST(OnvifErrorText, NamesTheKindAndTheDetail) {
  EXPECT_EQ(OnvifError::credentials_rejected().text(), "credentials rejected");
  EXPECT_EQ(OnvifError::no_usable_profile().text(), "no usable media profile");
  EXPECT_EQ(OnvifError::unreachable("Connection refused").text(), "unreachable: Connection refused");
  EXPECT_EQ(OnvifError::protocol_error("HTTP 404 Not Found from x: ").text(),
            "protocol error: HTTP 404 Not Found from x: ");
}

}  // namespace
}  // namespace ombrix::discovery
