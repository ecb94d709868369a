#pragma once
// The ONVIF SOAP client: request texts (actions, bodies, the WS-Security
// UsernameToken and the SOAP 1.2 envelope), and onvif_request, which sends one
// request over the shared HTTP client and turns the answer into the reply text
// or an OnvifError.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cloud/http.hpp"
#include "discovery/onvif_reply.hpp"
#include "discovery/records.hpp"

namespace ombrix::discovery {

inline constexpr std::string_view kDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
// kMedia1Namespace and kMedia2Namespace live in onvif_reply.hpp.
inline constexpr std::string_view kSchemaNamespace = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kSoapEnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view kBase64BinaryEncoding =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// --- errors ----------------------------------------------------------------

class OnvifError {
 public:
  enum class Kind { CredentialsRejected, NoUsableProfile, Unreachable, ProtocolError };

  static OnvifError credentials_rejected() { return OnvifError(Kind::CredentialsRejected, {}); }
  static OnvifError no_usable_profile() { return OnvifError(Kind::NoUsableProfile, {}); }
  static OnvifError unreachable(std::string detail) { return OnvifError(Kind::Unreachable, std::move(detail)); }
  static OnvifError protocol_error(std::string detail) { return OnvifError(Kind::ProtocolError, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The carried text of Unreachable and ProtocolError; empty otherwise.
  const std::string& detail() const { return detail_; }
  // "credentials rejected", "no usable media profile", "unreachable: "
  // + detail, "protocol error: " + detail.
  std::string text() const;

  bool operator==(const OnvifError&) const = default;

 private:
  OnvifError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The reply text of a successful request, or the error.
class OnvifResult {
 public:
  OnvifResult() = default;  // an empty reply; co_spawn needs it
  OnvifResult(std::string reply) : value_(std::move(reply)) {}
  OnvifResult(OnvifError error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  const std::string& reply() const { return std::get<0>(value_); }
  const OnvifError& error() const { return std::get<1>(value_); }

 private:
  std::variant<std::string, OnvifError> value_;
};

// --- request texts ---------------------------------------------------------

// &, <, >, ' and " become their predefined entities; all else is copied.
std::string xml_escape(std::string_view text);

std::string get_system_date_and_time_action();
std::string get_services_action();
std::string get_profiles_action(bool media2);
std::string get_stream_uri_action(bool media2);

std::string get_system_date_and_time_body();
std::string get_services_body();
std::string get_profiles_body(bool media2);
// The token is XML-escaped.
std::string get_stream_uri_body(bool media2, std::string_view profile_token);

// WS-Security UsernameToken with a PasswordDigest. The password itself is in
// no field: it only enters the digest.
struct UsernameToken {
  std::string username;         // not yet escaped
  std::string nonce;            // Base64 of the 16 nonce bytes: 24 characters
  std::string created;          // e.g. "2024-05-01T08:30:00Z": 20 characters
  std::string password_digest;  // Base64(SHA-1(nonce bytes, created, password)): 28 characters

  bool operator==(const UsernameToken&) const = default;
};

// Microseconds reach far enough for the years 0000-9999 and keep a fraction
// to truncate.
using CreatedTime = std::chrono::sys_time<std::chrono::microseconds>;

// `created` is written in whole seconds (truncated), clamped to the years
// 0000-9999 so that it always has the four-digit form.
UsernameToken username_token(const OnvifCredentials& credentials, CreatedTime created,
                             std::span<const std::uint8_t, 16> nonce);

// `now` moved by a camera's clock offset, saturating, clamped to the years
// 0000-9999 (any 32-bit camera year gives a usable time stamp).
CreatedTime corrected_time(std::chrono::system_clock::time_point now, std::int64_t offset_s);

// Camera clock minus `now` in whole seconds, the fraction of `now` dropped.
std::int64_t clock_offset_seconds(std::chrono::sys_seconds camera, std::chrono::system_clock::time_point now);

// The SOAP 1.2 envelope around `body` (inserted as is), with the WS-Security
// header when a token is given.
std::string soap_envelope(std::string_view body, const std::optional<UsernameToken>& token);

// --- requests --------------------------------------------------------------

inline constexpr std::chrono::milliseconds kOnvifRequestTimeout{5000};
// Replies are kilobytes; a longer one is refused rather than held in memory.
inline constexpr std::size_t kMaxOnvifReplyBytes = 8 * 1024 * 1024;

// The run's shared HTTP client with its total time-out per request.
struct OnvifHttp {
  HttpClient http;
  std::chrono::milliseconds timeout = kOnvifRequestTimeout;
};

// POSTs `envelope` to `xaddr` (unchanged) with the Content-Type
// `application/soap+xml; charset=utf-8; action="<action>"`, through no proxy
// and following no redirect. The body is read and decoded for every status:
// 401 or a Fault naming an authentication failure gives CredentialsRejected,
// 2xx the reply, anything else ProtocolError "HTTP <status> from <xaddr>:
// <first 200 characters of the body, URL passwords masked>". A transport
// failure gives Unreachable with the client's message. Never throws but for
// cancellation.
// Awaits the exchange on the runtime's blocking pool.
boost::asio::awaitable<OnvifResult> onvif_request(OnvifHttp client, std::string xaddr, std::string action,
                                                  std::string envelope);


// The parts of onvif_request, for callers and tests that need them alone.
HttpRequest onvif_http_request(const OnvifHttp& client, std::string_view xaddr, std::string_view action,
                               std::string envelope);
// Judges one exchange: never fails, never logs.
OnvifResult judge_onvif_response(const HttpResult& result, std::string_view xaddr);
// onvif_request on the calling thread.
OnvifResult onvif_request_blocking(const OnvifHttp& client, const std::string& xaddr, const std::string& action,
                                   std::string envelope);

}  // namespace ombrix::discovery
