/*
 * Builds the SOAP requests sent to ONVIF devices and judges their HTTP replies. Action URIs and
 * bodies come from namespace constants, and soap_envelope wraps a body, optionally with a
 * WS-Security UsernameToken header. username_token derives that header from credentials, a created
 * time and a 16-byte nonce; corrected_time and clock_offset_seconds shift the created time by the
 * device's clock difference. onvif_http_request and judge_onvif_response are shared by the
 * blocking and coroutine request paths, so both send identical requests and classify replies the
 * same way.
 */
#include "discovery/soap.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "discovery/onvif_reply.hpp"
#include "discovery/util.hpp"

namespace ombrix::discovery {

std::string OnvifError::text() const {
  switch (kind_) {
    case Kind::CredentialsRejected: return "credentials rejected";
    case Kind::NoUsableProfile: return "no usable media profile";
    case Kind::Unreachable: return "unreachable: " + detail_;
    case Kind::ProtocolError: return "protocol error: " + detail_;
  }
  // Reached only for a kind value outside the enumerators; the result is then an empty string
  // rather than undefined behaviour.
  return {};
}

// Escapes all five XML special characters, so the result is safe inside both element text and
// quoted attributes; other bytes, including non-ASCII UTF-8, pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string_view media_namespace(bool media2) { return media2 ? kMedia2Namespace : kMedia1Namespace; }

// Sums the part sizes first so the output is allocated once, however many pieces an envelope has.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

std::string get_system_date_and_time_action() { return concat({kDeviceNamespace, "/GetSystemDateAndTime"}); }
std::string get_services_action() { return concat({kDeviceNamespace, "/GetServices"}); }
std::string get_profiles_action(bool media2) { return concat({media_namespace(media2), "/GetProfiles"}); }
std::string get_stream_uri_action(bool media2) { return concat({media_namespace(media2), "/GetStreamUri"}); }

std::string get_system_date_and_time_body() {
  return concat({"<tds:GetSystemDateAndTime xmlns:tds=\"", kDeviceNamespace, "\"/>"});
}

std::string get_services_body() {
  return concat({"<tds:GetServices xmlns:tds=\"", kDeviceNamespace,
                 "\"><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"});
}

std::string get_profiles_body(bool media2) {
  if (media2)
    return concat({"<tr2:GetProfiles xmlns:tr2=\"", kMedia2Namespace, "\"><tr2:Type>All</tr2:Type></tr2:GetProfiles>"});
  return concat({"<trt:GetProfiles xmlns:trt=\"", kMedia1Namespace, "\"/>"});
}

// The token may contain XML specials, so it is escaped before insertion; Media2 names the protocol
// directly, while Media1 asks for RTP unicast carried over RTSP inside a StreamSetup.
std::string get_stream_uri_body(bool media2, std::string_view profile_token) {
  const std::string token = xml_escape(profile_token);
  if (media2)
    return concat({"<tr2:GetStreamUri xmlns:tr2=\"", kMedia2Namespace,
                   "\"><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>", token,
                   "</tr2:ProfileToken></tr2:GetStreamUri>"});
  return concat({"<trt:GetStreamUri xmlns:trt=\"", kMedia1Namespace, "\" xmlns:tt=\"", kSchemaNamespace,
                 "\"><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
                 "</tt:Transport></trt:StreamSetup><trt:ProfileToken>",
                 token, "</trt:ProfileToken></trt:GetStreamUri>"});
}

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z as seconds since the epoch.
constexpr std::int64_t kMinCreated = -62167219200;
// Timestamps are clamped to this range so the year always prints as exactly four digits.
constexpr std::int64_t kMaxCreated = 253402300799;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant).
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity, unlike the built-in division: floor_div(-1, 86400) is -1, where
// -1 / 86400 is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Splits the clamped seconds into a day count and a non-negative remainder. For s = -1, days is -1
// and rem is 86399, giving 1969-12-31T23:59:59Z; sub-second parts are dropped by the floor.
std::string created_text(CreatedTime created) {
  std::int64_t s = std::chrono::floor<seconds>(created).time_since_epoch().count();
  s = std::clamp(s, kMinCreated, kMaxCreated);
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t rem = s - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

}  // namespace

// Computes the WS-Security password digest: base64(SHA-1(raw nonce bytes + created text +
// password)). The raw 16 bytes are hashed, while the header carries their base64 form, and created
// must be the exact text placed in the header.
UsernameToken username_token(const OnvifCredentials& credentials, CreatedTime created,
                             std::span<const std::uint8_t, 16> nonce) {
  UsernameToken token;
  token.username = credentials.username;
  token.created = created_text(created);
  token.nonce = base64(std::span<const std::uint8_t>(nonce));
  std::string material(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  material += token.created;
  material += credentials.password;
  const auto digest = sha1(material);
  token.password_digest = base64(std::span<const std::uint8_t>(digest));
  // The digest input holds the password; do not leave it in freed memory.
  std::fill(material.begin(), material.end(), '\0');
  return token;
}

// Adds the device clock offset to now while keeping the microsecond fraction. For now = 10.25 s
// and offset -3, s is 7, frac_us is 250000, giving 7.25 s. Overflow saturates, and results outside
// the printable range are clamped.
CreatedTime corrected_time(std::chrono::system_clock::time_point now, std::int64_t offset_s) {
  const std::int64_t now_s = std::chrono::floor<seconds>(now).time_since_epoch().count();
  const std::int64_t frac_us =
      std::chrono::floor<microseconds>(now).time_since_epoch().count() - now_s * 1'000'000;
  std::int64_t s;
  if (__builtin_add_overflow(now_s, offset_s, &s))
    s = offset_s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (s < kMinCreated) return CreatedTime(microseconds(kMinCreated * 1'000'000));
  // The upper clamp adds 999999 µs so that flooring to seconds still yields kMaxCreated.
  if (s > kMaxCreated) return CreatedTime(microseconds(kMaxCreated * 1'000'000 + 999'999));
  return CreatedTime(microseconds(s * 1'000'000 + frac_us));
}

// Positive when the camera is ahead: camera 1000 s and now 990.7 s give 10. Passing that to
// corrected_time makes timestamps match the camera's clock. Overflow saturates toward the sign of
// the true difference.
std::int64_t clock_offset_seconds(std::chrono::sys_seconds camera, std::chrono::system_clock::time_point now) {
  const std::int64_t now_s = std::chrono::floor<seconds>(now).time_since_epoch().count();
  std::int64_t diff;
  if (__builtin_sub_overflow(camera.time_since_epoch().count(), now_s, &diff))
    diff = camera.time_since_epoch().count() > now_s ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return diff;
}

// Only the username is escaped. The digest and nonce are base64 and the created time is the fixed
// format above, none of which contain XML specials. The body is inserted verbatim, so it must
// already be well-formed XML.
std::string soap_envelope(std::string_view body, const std::optional<UsernameToken>& token) {
  std::string header;
  if (token) {
    header = concat({"<s:Header><wsse:Security s:mustUnderstand=\"true\" xmlns:wsse=\"", kWsseNamespace,
                     "\" xmlns:wsu=\"", kWsuNamespace, "\"><wsse:UsernameToken><wsse:Username>",
                     xml_escape(token->username), "</wsse:Username><wsse:Password Type=\"", kPasswordDigestType, "\">",
                     token->password_digest, "</wsse:Password><wsse:Nonce EncodingType=\"", kBase64BinaryEncoding,
                     "\">", token->nonce, "</wsse:Nonce><wsu:Created>", token->created,
                     "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>"});
  }
  return concat({"<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"", kSoapEnvelopeNamespace, "\">",
                 header, "<s:Body>", body, "</s:Body></s:Envelope>"});
}

// --- requests --------------------------------------------------------------

namespace {

constexpr std::string_view kLogTarget = "ombrix::discovery::onvif";
constexpr std::size_t kExcerptScalars = 200;

// The first `count` scalar values of valid UTF-8 text, cut on a boundary.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

void log_onvif_request(std::string_view xaddr, std::string_view action) {
  // Built only when someone listens: discover-cameras installs no sink.
  auto sink = log::current_sink();
  if (!sink || !sink->enabled(log::Level::Debug, kLogTarget)) return;
  log::debug(kLogTarget, "onvif request", {{"xaddr", xaddr}, {"action", action}});
}

}  // namespace

HttpRequest onvif_http_request(const OnvifHttp& client, std::string_view xaddr, std::string_view action,
                               std::string envelope) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::string(xaddr);
  // SOAP 1.2 carries the action as a parameter of the content type instead of a SOAPAction header.
  request.headers = {{"Content-Type", fmt::format("application/soap+xml; charset=utf-8; action=\"{}\"", action)}};
  request.body = std::move(envelope);
  request.timeout = client.timeout;
  request.read_body_on_2xx = true;
  // Error bodies are read too, because a SOAP fault reporting an authentication failure can arrive
  // with a non-2xx status.
  request.read_body_otherwise = true;
  // No redirects are followed, so a request carrying digests goes only to the XAddr it was built
  // for.
  request.max_redirects = 0;
  // Cameras are on the local network; a proxy would only receive the digests.
  request.proxy = HttpProxy::None;
  request.max_body_bytes = kMaxOnvifReplyBytes;
  return request;
}

// The order matters. A missing body counts as unreachable even with status 401. An authentication
// fault is checked before success, so a 2xx reply whose body reports an auth failure still counts
// as rejected credentials. Any other non-2xx reply becomes a protocol error carrying a 200-scalar
// excerpt passed through redact_url.
OnvifResult judge_onvif_response(const HttpResult& result, std::string_view xaddr) {
  if (!result.ok()) return OnvifError::unreachable(result.error().text);
  const HttpResponse& response = result.response();
  if (response.body_truncated)
    return OnvifError::protocol_error(fmt::format("reply from {} is larger than 8 MiB", xaddr));
  if (!response.body) return OnvifError::unreachable("the reply body could not be read");
  std::string body = decode_body_text(*response.body, response.content_type);
  if (response.status == 401) return OnvifError::credentials_rejected();
  if (fault_is_auth_failure(body)) return OnvifError::credentials_rejected();
  if (response.is_success()) return OnvifResult(std::move(body));
  const std::string_view excerpt = first_scalars(body, kExcerptScalars);
  return OnvifError::protocol_error(
      fmt::format("HTTP {} from {}: {}", http_status_text(response.status), xaddr, redact_url(excerpt).view()));
}

// Same building and judging as onvif_request, but it blocks the calling thread on
// client.http.perform.
OnvifResult onvif_request_blocking(const OnvifHttp& client, const std::string& xaddr, const std::string& action,
                                   std::string envelope) {
  log_onvif_request(xaddr, action);
  HttpResult result = client.http.perform(onvif_http_request(client, xaddr, action, std::move(envelope)));
  return judge_onvif_response(result, xaddr);
}

// Parameters are taken by value, so the coroutine frame holds its own client and strings across
// the suspension at co_await.
boost::asio::awaitable<OnvifResult> onvif_request(OnvifHttp client, std::string xaddr, std::string action,
                                                  std::string envelope) {
  log_onvif_request(xaddr, action);
  HttpRequest request = onvif_http_request(client, xaddr, action, std::move(envelope));
  HttpResult result = co_await async_perform(client.http, std::move(request));
  co_return judge_onvif_response(result, xaddr);
}

}  // namespace ombrix::discovery
