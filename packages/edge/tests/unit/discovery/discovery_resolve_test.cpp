/*
 * Drives resolve_device_with through a scripted ONVIF transport and checks the outcome, profiles,
 * clock offset and exact request sequence it produces. Script holds queued SOAP replies per
 * (address, action) and records every request with whether its envelope carried a UsernameToken.
 * Each test scripts replies with the *_reply builders, runs one resolution on resolved_device()
 * and compares Script::sent with the expected list. The fixed wall clock kNow serves every
 * resolution, and kOnNet, or a copy with its deadline or stop flag changed, serves most of them.
 * Further tables check ResolveLimits::may_send_credentials, cut_by_deadline and the stream-URI
 * host rewriting on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "discovery/resolve.hpp"

namespace ombrix::discovery {
namespace {

using namespace std::chrono;

// Opening of every reply envelope, binding the s, tds, trt and tt prefixes that the reply builders
// use; wrap supplies the closing Body and Envelope tags.
constexpr std::string_view kEnv = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
                                  R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl" )"
                                  R"(xmlns:trt="http://www.onvif.org/ver10/media/wsdl" )"
                                  R"(xmlns:tt="http://www.onvif.org/ver10/schema"><s:Body>)";

std::string wrap(std::string_view body) { return fmt::format("{}{}</s:Body></s:Envelope>", kEnv, body); }

// Splits the instant into its day and the time since midnight, so a whole-second instant at noon
// renders as Hour 12, Minute 0, Second 0 plus that day's year, month and day.
std::string date_reply(sys_seconds t) {
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  return wrap(fmt::format(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour>"
      "<tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time><tt:Date><tt:Year>{}</tt:Year>"
      "<tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
      "</tds:GetSystemDateAndTimeResponse>",
      hms.hours().count(), hms.minutes().count(), hms.seconds().count(), int(ymd.year()), unsigned(ymd.month()),
      unsigned(ymd.day())));
}

// Lists one service per present argument, telling Media1 from Media2 only by the ver10 or ver20
// media namespace; with both absent the GetServicesResponse is empty.
std::string services_reply(std::optional<std::string> media1, std::optional<std::string> media2) {
  std::string s;
  if (media1) s += fmt::format("<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
                               "<tds:XAddr>{}</tds:XAddr></tds:Service>", *media1);
  if (media2) s += fmt::format("<tds:Service><tds:Namespace>http://www.onvif.org/ver20/media/wsdl</tds:Namespace>"
                               "<tds:XAddr>{}</tds:XAddr></tds:Service>", *media2);
  return wrap("<tds:GetServicesResponse>" + s + "</tds:GetServicesResponse>");
}

// Each token becomes both the profile's token attribute and its Name, and an empty vector yields a
// response with no profiles.
std::string profiles_reply(std::vector<std::string> tokens) {
  std::string s;
  for (const auto& t : tokens) s += fmt::format(R"(<trt:Profiles token="{}"><tt:Name>{}</tt:Name></trt:Profiles>)", t, t);
  return wrap("<trt:GetProfilesResponse>" + s + "</trt:GetProfilesResponse>");
}

// The URI is inserted verbatim, so an XML entity in it, as script_media1 passes, is left for the
// resolver to decode.
std::string uri_reply(std::string uri) {
  return wrap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri + "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
}

// Device-service and media addresses, all on the probed network in kOnNet.
const std::string kXaddr = "http://10.99.0.2:8080/onvif/device_service";
const std::string kMedia1 = "http://10.99.0.2:8080/onvif/media";
const std::string kMedia2 = "http://10.99.0.2:8080/onvif/media2";

// One recorded request; header is true when the envelope contained UsernameToken, meaning
// credentials were attached. The defaulted == lets whole request sequences be compared with
// EXPECT_EQ.
struct Sent {
  std::string xaddr;
  std::string action;
  bool header;
  bool operator==(const Sent&) const = default;
};

// Answers from a script keyed by (address, action, nth call of that action).
struct Script {
  // Reply queue per (address, action); a pair with no queue makes the transport return an
  // unreachable error.
  std::map<std::pair<std::string, std::string>, std::vector<OnvifResult>> replies;
  std::vector<Sent> sent;

  // Replaces any earlier queue for the pair, which lets a case override the default clock reply
  // scripted before it.
  void on(const std::string& xaddr, const std::string& action, std::vector<OnvifResult> r) {
    replies[{xaddr, action}] = std::move(r);
  }
  // The lambda captures this, so the Script must stay alive and unmoved while the transport is in
  // use. Each call is logged before the lookup, so unscripted requests still show up in sent.
  OnvifTransport transport() {
    return [this](const std::string& xaddr, const std::string& action, std::string envelope) -> OnvifResult {
      sent.push_back({xaddr, action, envelope.find("UsernameToken") != std::string::npos});
      auto it = replies.find({xaddr, action});
      if (it == replies.end() || it->second.empty()) return OnvifError::unreachable("no script");
      OnvifResult r = it->second.front();
      // The last queued reply is never popped, so it answers every later call: {a, b, c} gives a,
      // then b, then c for the third call and every call after it.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return r;
    };
  }
};

// A whole-second noon instant, so date_reply renders it without losing a fraction.
const sys_seconds kNowS = sys_days{2026y / 12 / 15} + 12h;
// Local fraction .9 is dropped, not rounded.
const WallClock kNow = [] { return system_clock::time_point(kNowS) + 900ms; };
// Credentials for every resolution; the tests check only whether they appear in an envelope.
const OnvifCredentials kCreds{"admin", "secret"};
// The probed network of the devices here.
const ResolveLimits kOnNet{{{boost::asio::ip::make_address_v4("10.99.0.1"), boost::asio::ip::make_address_v4("255.255.255.0")}}};

// A device as if found by a probe, with its device-service address and the host that stream URIs
// are rewritten to; every other field keeps its default, which the deadline tests show is the
// Found outcome.
DiscoveredDevice resolved_device() {
  DiscoveredDevice d;
  d.xaddr = kXaddr;
  d.host = "10.99.0.2";
  return d;
}

// Queues one stream URI reply per token in token order, so the n-th GetStreamUri request gets the
// n-th token's URI. Each URI names another host, port 554 and an escaped ampersand, so the host
// rewrite, the kept port and entity decoding are checked together.
void script_media1(Script& s, std::vector<std::string> tokens) {
  s.on(kMedia1, get_profiles_action(false), {profiles_reply(tokens)});
  std::vector<OnvifResult> uris;
  for (const auto& t : tokens) uris.push_back(uri_reply("rtsp://cam.internal:554/" + t + "?a=1&amp;b=2"));
  s.on(kMedia1, get_stream_uri_action(false), uris);
}

// The clock warning starts at a full minute in either direction. The wall clock reads .9 s past
// the base instant and the fraction is dropped, so a camera 59 s ahead gives an offset of exactly
// 59 and no warning; rounding 58.1 would give 58. Offsets of 60 and -60 must warn.
TEST(ResolveDevice, ClockOffsetThresholds) {
  for (std::int64_t offset : {59, 60, -60}) {
    SCOPED_TRACE(offset);
    Script s;
    s.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS + seconds(offset))});
    s.on(kXaddr, get_services_action(), {services_reply(kMedia1, std::nullopt)});
    script_media1(s, {"p1"});
    // Captures log events for this iteration only, so the warning search sees only this
    // resolution.
    log::ScopedCapture cap;
    auto d = resolved_device();
    resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready);
    EXPECT_EQ(d.clock_offset_s, offset);
    bool warned = false;
    for (const auto& e : cap.events()) {
      if (e.message.starts_with("camera clock differs from ours")) warned = true;
    }
    EXPECT_EQ(warned, offset != 59);
    ASSERT_EQ(d.profiles.size(), 1u);
    // The camera's host name is replaced by the device host, while port 554 and the query stay and
    // &amp; is decoded.
    EXPECT_EQ(d.profiles[0].rtsp_uri, "rtsp://10.99.0.2:554/p1?a=1&b=2");
    // Only the clock request goes without credentials; services, profiles and then one stream URI
    // per profile all carry them, in that order.
    const std::vector<Sent> want = {{kXaddr, get_system_date_and_time_action(), false},
                                    {kXaddr, get_services_action(), true},
                                    {kMedia1, get_profiles_action(false), true},
                                    {kMedia1, get_stream_uri_action(false), true}};
    EXPECT_EQ(s.sent, want);
  }
}

// Each case scripts only what differs from a good clock reply, which the loop adds first, and
// lists every request expected, so a missing or extra fallback request fails the case.
TEST(ResolveDevice, Outcomes) {
  const auto dt = get_system_date_and_time_action();
  const auto gs = get_services_action();
  const auto gp1 = get_profiles_action(false), gp2 = get_profiles_action(true);
  const auto su1 = get_stream_uri_action(false);
  const auto proto = OnvifError::protocol_error("HTTP 500");
  const auto rejected = OnvifError::credentials_rejected();
  const auto down = OnvifError::unreachable("refused");
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    DiscoveryOutcome outcome;
    std::vector<Sent> sent;
    std::size_t profiles = 0;
  };
  const std::vector<Case> cases = {
      {"clock 401 continues",
       [&](Script& s) {
         // A rejected clock request does not stop the resolution; the following requests still go
         // out with credentials.
         s.on(kXaddr, dt, {rejected});
         s.on(kXaddr, gs, {services_reply(kMedia1, std::nullopt)});
         script_media1(s, {"p1"});
       },
       DiscoveryOutcome::Ready, {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia1, gp1, true}, {kMedia1, su1, true}}, 1},
      {"clock refused", [&](Script& s) { s.on(kXaddr, dt, {down}); }, DiscoveryOutcome::Unreachable,
       {{kXaddr, dt, false}}},
      {"only Media2: device address as Media1",
       [&](Script& s) {
         // With no Media1 service listed, once Media2 yields no profiles the device-service
         // address itself is tried as Media1, and its protocol error ends in NoProfiles.
         s.on(kXaddr, gs, {services_reply(std::nullopt, kMedia2)});
         s.on(kMedia2, gp2, {profiles_reply({})});
         s.on(kXaddr, gp1, {proto});
       },
       DiscoveryOutcome::NoProfiles,
       {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia2, gp2, true}, {kXaddr, gp1, true}}},
      {"GetServices 500: one Media1 candidate",
       [&](Script& s) {
         // When GetServices fails with a protocol error, the device-service address is the only
         // Media1 candidate and no Media2 request is made.
         s.on(kXaddr, gs, {proto});
         s.on(kXaddr, gp1, {profiles_reply({})});
       },
       DiscoveryOutcome::NoProfiles, {{kXaddr, dt, false}, {kXaddr, gs, true}, {kXaddr, gp1, true}}},
      {"GetServices rejected", [&](Script& s) { s.on(kXaddr, gs, {rejected}); }, DiscoveryOutcome::AuthFailed,
       {{kXaddr, dt, false}, {kXaddr, gs, true}}},
      {"Media2 empty, Media1 two profiles",
       [&](Script& s) {
         // Media2 is asked first; its empty answer falls through to Media1, whose two profiles
         // each get one GetStreamUri.
         s.on(kXaddr, gs, {services_reply(kMedia1, kMedia2)});
         s.on(kMedia2, gp2, {profiles_reply({})});
         script_media1(s, {"a", "b"});
       },
       DiscoveryOutcome::Ready,
       {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia2, gp2, true}, {kMedia1, gp1, true}, {kMedia1, su1, true},
        {kMedia1, su1, true}},
       2},
      {"Media2 unreachable, Media1 empty",
       [&](Script& s) {
         s.on(kXaddr, gs, {services_reply(kMedia1, kMedia2)});
         // Media2 being unreachable decides the outcome here, even though Media1 answered with no
         // profiles.
         s.on(kMedia2, gp2, {down});
         s.on(kMedia1, gp1, {profiles_reply({})});
       },
       DiscoveryOutcome::Unreachable, {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia2, gp2, true}, {kMedia1, gp1, true}}},
      {"Media2 unreachable, Media1 protocol error",
       [&](Script& s) {
         s.on(kXaddr, gs, {services_reply(kMedia1, kMedia2)});
         s.on(kMedia2, gp2, {down});
         // Here Media1's protocol error decides the outcome over Media2 being unreachable, giving
         // NoProfiles.
         s.on(kMedia1, gp1, {proto});
       },
       DiscoveryOutcome::NoProfiles, {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia2, gp2, true}, {kMedia1, gp1, true}}},
      {"GetProfiles rejected stops at once",
       [&](Script& s) {
         s.on(kXaddr, gs, {services_reply(kMedia1, kMedia2)});
         // A rejection from Media2 ends the resolution at once; Media1 is never asked.
         s.on(kMedia2, gp2, {rejected});
       },
       DiscoveryOutcome::AuthFailed, {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia2, gp2, true}}},
      {"second GetStreamUri rejected",
       [&](Script& s) {
         s.on(kXaddr, gs, {services_reply(kMedia1, std::nullopt)});
         s.on(kMedia1, gp1, {profiles_reply({"a", "b", "c"})});
         // The third URI reply is queued but never requested, because the rejection of the second
         // stops the loop.
         s.on(kMedia1, su1, {uri_reply("rtsp://x/a"), rejected, uri_reply("rtsp://x/c")});
       },
       DiscoveryOutcome::AuthFailed,
       {{kXaddr, dt, false}, {kXaddr, gs, true}, {kMedia1, gp1, true}, {kMedia1, su1, true}, {kMedia1, su1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    // Every case starts from a good clock reply, which setup may replace.
    s.on(kXaddr, dt, {date_reply(kNowS)});
    c.setup(s);
    auto d = resolved_device();
    resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(d.profiles.size(), c.profiles);
    // Each case here expects a clock offset exactly when the outcome is Ready.
    EXPECT_EQ(d.clock_offset_s.has_value(), c.outcome == DiscoveryOutcome::Ready);
  }
}

// One timed-out GetStreamUri leaves only that profile without a URI; the others are kept, the
// device is still Ready, and a URI with no port is rewritten without one.
TEST(ResolveDevice, StreamUriTimeoutLosesOnlyThatUri) {
  Script s;
  s.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS)});
  s.on(kXaddr, get_services_action(), {services_reply(kMedia1, std::nullopt)});
  s.on(kMedia1, get_profiles_action(false), {profiles_reply({"a", "b", "c"})});
  s.on(kMedia1, get_stream_uri_action(false),
       {uri_reply("rtsp://x/a"), OnvifError::unreachable("timed out"), uri_reply("rtsp://x/c")});
  auto d = resolved_device();
  resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready);
  ASSERT_EQ(d.profiles.size(), 3u);
  EXPECT_EQ(d.profiles[0].rtsp_uri, "rtsp://10.99.0.2/a");
  EXPECT_FALSE(d.profiles[1].rtsp_uri);
  EXPECT_EQ(d.profiles[2].rtsp_uri, "rtsp://10.99.0.2/c");
}

// With no device-service address nothing can be asked: the device is marked Unreachable and the
// transport is never called.
TEST(ResolveDevice, NoXaddrSendsNothing) {
  Script s;
  DiscoveredDevice d;
  d.host = "10.99.0.3";
  resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Unreachable);
  EXPECT_TRUE(s.sent.empty());
}

// A sweep hit gets credentials only after its unauthenticated clock request returns a SOAP time
// answer. HTTP errors, a 401 and a non-SOAP page each mark it NotOnvif after that one request, a
// refused connection leaves no reason, and only the SOAP answer leads to all four requests.
TEST(ResolveDevice, SweepHitGetsCredentialsOnlyAfterASoapClockAnswer) {
  const auto dt = get_system_date_and_time_action();
  struct Case {
    const char* name;
    OnvifResult clock;
    DiscoveryOutcome outcome;
    std::size_t sent;
    std::optional<Unresolved> why = std::nullopt;
  };
  // Never "authenticated": a host that got no credentials is no ONVIF service.
  const Case cases[] = {
      {"html 404", OnvifError::protocol_error("HTTP 404 Not Found"), DiscoveryOutcome::Unreachable, 1,
       Unresolved::NotOnvif},
      {"401", OnvifError::credentials_rejected(), DiscoveryOutcome::Unreachable, 1, Unresolved::NotOnvif},
      {"302", OnvifError::protocol_error("HTTP 302 Found"), DiscoveryOutcome::Unreachable, 1, Unresolved::NotOnvif},
      {"200 but not SOAP", OnvifResult(std::string("<html><body>hello</body></html>")), DiscoveryOutcome::Unreachable,
       1, Unresolved::NotOnvif},
      {"refused", OnvifError::unreachable("refused"), DiscoveryOutcome::Unreachable, 1},
      {"SOAP clock", date_reply(kNowS), DiscoveryOutcome::Ready, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.on(kXaddr, dt, {c.clock});
    s.on(kXaddr, get_services_action(), {services_reply(kMedia1, std::nullopt)});
    script_media1(s, {"p1"});
    auto d = resolved_device();
    d.source = DiscoverySource::Sweep;
    resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.unresolved, c.why);
    ASSERT_EQ(s.sent.size(), c.sent);
    // Whatever the outcome, the first request carries no credentials.
    EXPECT_FALSE(s.sent[0].header);
  }
}

// Credentials may go only to an http or https URL, in either letter case, whose host is a plain
// dotted IPv4 address inside a listed network. Names, user information, a backslash, bracketed
// IPv6 forms, zero-padded octets, a second port, an rtsp scheme or no scheme are all refused.
TEST(ResolveLimits, CredentialsOnlyToDottedAddressesOnTheNetworks) {
  const std::pair<const char*, bool> cases[] = {
      {"http://10.99.0.2/onvif/device_service", true},
      {"HTTPS://10.99.0.254:8443/x?y#z", true},
      {"http://10.99.0.2", true},
      {"http://10.99.1.2/onvif/device_service", false},       // another network
      {"http://198.18.3.77:8080/onvif/media", false},
      {"http://cam.local/onvif/device_service", false},        // a name could resolve anywhere
      {"http://10.99.0.2@198.18.3.77/onvif", false},           // user information
      {"http://10.99.0.2\\@198.18.3.77/onvif", false},
      {"http://[::ffff:10.99.0.2]/onvif", false},
      {"http://010.99.0.2/onvif", false},                      // not a plain dotted address
      {"http://10.99.0.2:80:8080/onvif", false},
      {"rtsp://10.99.0.2/onvif", false},
      {"10.99.0.2/onvif", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(kOnNet.may_send_credentials(url), allowed) << url;
  EXPECT_FALSE(ResolveLimits{}.may_send_credentials(kXaddr));  // no network: nowhere
}

// Inside a listed network the probed interface, the machine's other addresses, and the network and
// broadcast addresses are refused. A /31 has no such edges, so of its pair only the interface's
// own address is refused. A loopback address other than the interface is refused too, as is the
// all-zero address.
TEST(ResolveLimits, NoCredentialsToThisMachineNorToANetworksEdges) {
  auto a = [](const char* t) { return boost::asio::ip::make_address_v4(t); };
  // Values in order: networks as (interface, mask) pairs, a deadline that never passes so time
  // plays no part, then the machine's other addresses.
  ResolveLimits limits{{{a("10.99.0.1"), a("255.255.255.0")},
                        {a("10.99.4.9"), a("255.255.255.254")},    // a /31: both addresses are hosts
                        {a("127.0.0.1"), a("255.0.0.0")}},
                       std::chrono::steady_clock::time_point::max(),
                       {a("10.99.0.7"), a("10.99.9.9")}};  // other local addresses
  const std::pair<const char*, bool> cases[] = {
      {"http://10.99.0.2/d", true},
      {"http://10.99.0.1/d", false},     // the probed interface itself
      {"http://10.99.0.7:8080/d", false},  // another address of this machine
      {"http://10.99.0.0/d", false},     // the network address
      {"http://10.99.0.255/d", false},   // the broadcast address
      {"http://10.99.4.8/d", true},
      {"http://10.99.4.9/d", false},
      {"http://127.0.0.1/d", false},
      {"http://127.0.0.2/d", false},
      {"http://0.0.0.0/d", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(limits.may_send_credentials(url), allowed) << url;
}

// Media service addresses from GetServices pass the same check as the device address. With both
// off the probed network, neither is asked, each refusal is logged once, and the device ends
// Unreachable with OffNetwork.
TEST(ResolveDevice, MediaServicesOffTheNetworksGetNoRequest) {
  const std::string far1 = "http://198.18.3.77:8080/onvif/media", far2 = "http://198.18.3.77:8080/onvif/media2";
  Script s;
  s.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS)});
  s.on(kXaddr, get_services_action(), {services_reply(far1, far2)});
  s.on(far1, get_profiles_action(false), {profiles_reply({"p1"})});
  s.on(far2, get_profiles_action(true), {profiles_reply({"p1"})});
  log::ScopedCapture cap;
  auto d = resolved_device();
  resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow);
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Unreachable);
  EXPECT_EQ(d.unresolved, Unresolved::OffNetwork);  // the listing says why
  EXPECT_EQ(s.sent, (std::vector<Sent>{{kXaddr, get_system_date_and_time_action(), false},
                                       {kXaddr, get_services_action(), true}}));
  EXPECT_EQ(cap.find("not sending credentials to an address off the probed networks").size(), 2u);

  // With one service on the network, that one serves.
  Script t;
  // With one service on the network, that one is used and the off-network one gets no request.
  t.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS)});
  t.on(kXaddr, get_services_action(), {services_reply(kMedia1, far2)});
  script_media1(t, {"p1"});
  auto e = resolved_device();
  resolve_device_with(t.transport(), kCreds, e, kOnNet, kNow);
  EXPECT_EQ(e.outcome, DiscoveryOutcome::Ready);
  for (const auto& sent : t.sent) EXPECT_NE(sent.xaddr, far2);
}

// A deadline already past means no request at all, not even the clock; the device keeps Found with
// no profiles or offset.
TEST(ResolveDevice, PastTheDeadlineNothingIsSentAndTheDeviceStaysFound) {
  Script s;
  s.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS)});
  ResolveLimits limits = kOnNet;
  // One millisecond in the past, so the check cannot race a deadline that is still ahead.
  limits.deadline = steady_clock::now() - 1ms;
  auto d = resolved_device();
  resolve_device_with(s.transport(), kCreds, d, limits, kNow);
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Found);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(d.profiles.empty());
  EXPECT_FALSE(d.clock_offset_s);
}

// The run's early clock answer stands for the first request, its time for the offset.
TEST(ResolveDevice, AClockAnsweredAheadIsNotAskedAgain) {
  // The early answer shows the camera 120 s ahead at the answer's own time, so the offset is 120
  // and the three remaining requests start with GetServices.
  Script s;
  s.on(kXaddr, get_services_action(), {services_reply(kMedia1, std::nullopt)});
  script_media1(s, {"p1"});
  auto d = resolved_device();
  const ClockAnswer early{date_reply(kNowS + 120s), system_clock::time_point(kNowS)};
  resolve_device_with(s.transport(), kCreds, d, kOnNet, kNow, early);
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready);
  EXPECT_EQ(d.clock_offset_s, 120);
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_EQ(s.sent[0].action, get_services_action());

  Script dead;
  auto e = resolved_device();
  // A failed early answer counts as the clock request failing: Unreachable, with nothing sent.
  resolve_device_with(dead.transport(), kCreds, e, kOnNet, kNow, ClockAnswer{OnvifError::unreachable("refused"), {}});
  EXPECT_EQ(e.outcome, DiscoveryOutcome::Unreachable);
  EXPECT_TRUE(dead.sent.empty());
}

// A device the run gives up on keeps the stream URIs it gave; one WARN says so.
TEST(ResolveDevice, AStoppedDeviceKeepsWhatItAnswered) {
  // The stop comes either during GetProfiles (0) or during the thirteenth GetStreamUri. The flag
  // is set before the request is forwarded, so in the 13 case that request still returns its URI
  // and the fourteenth is never sent, giving 3 + 13 requests.
  for (const std::size_t answered : {0u, 13u}) {
    SCOPED_TRACE(answered);
    Script s;
    s.on(kXaddr, get_system_date_and_time_action(), {date_reply(kNowS)});
    s.on(kXaddr, get_services_action(), {services_reply(kMedia1, std::nullopt)});
    std::vector<std::string> tokens;
    for (int i = 0; i < 16; ++i) tokens.push_back("p" + std::to_string(i));
    script_media1(s, tokens);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ResolveLimits limits = kOnNet;
    limits.stop = stop;
    OnvifTransport inner = s.transport();
    std::size_t uris = 0;
    // Captures uris and answered by reference; uris counts the stream URI requests of this pass
    // only.
    OnvifTransport counting = [&](const std::string& x, const std::string& a, std::string e) {
      if (a == get_stream_uri_action(false) && ++uris == answered) stop->store(true);
      if (a == get_profiles_action(false) && answered == 0) stop->store(true);
      return inner(x, a, std::move(e));
    };
    log::ScopedCapture cap;
    auto d = resolved_device();
    resolve_device_with(counting, kCreds, d, limits, kNow);
    // A stop logs exactly one warning and is not reported as a failed GetStreamUri.
    EXPECT_EQ(cap.find("stopped resolving this device before its end; keeping what it answered").size(), 1u);
    EXPECT_TRUE(cap.find("GetStreamUri failed").empty());
    // Stopped during GetProfiles, the device stays Found with no profiles at all.
    if (answered == 0) {
      EXPECT_EQ(d.outcome, DiscoveryOutcome::Found);
      EXPECT_TRUE(d.profiles.empty());
      continue;
    }
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready);
    ASSERT_EQ(d.profiles.size(), 16u);
    // All sixteen profiles are listed but only the first thirteen have URIs; index 12 is the
    // thirteenth and carries the rewritten host.
    EXPECT_EQ(std::count_if(d.profiles.begin(), d.profiles.end(), [](const auto& p) { return p.rtsp_uri; }), 13);
    EXPECT_EQ(d.profiles[12].rtsp_uri, "rtsp://10.99.0.2:554/p12?a=1&b=2");
    EXPECT_EQ(s.sent.size(), 3u + 13u);
  }
}

// A request that the deadline's time-out ended is no sign of an unreachable device.
TEST(ResolveDevice, ARequestTheDeadlineCutShortLeavesTheDeviceFound) {
  ResolveLimits limits = kOnNet;
  // A deadline 20 ms ahead, which the fake transport waits out before failing as a time-out.
  limits.deadline = steady_clock::now() + 20ms;
  // Every request blocks until the deadline and then fails as unreachable, the way a request cut
  // off by the deadline's time-out would.
  OnvifTransport timing_out = [&](const std::string&, const std::string&, std::string) -> OnvifResult {
    while (steady_clock::now() < limits.deadline) std::this_thread::sleep_for(1ms);
    return OnvifError::unreachable("Operation timed out");
  };
  auto d = resolved_device();
  resolve_device_with(timing_out, kCreds, d, limits, kNow);
  // That failure is put down to the deadline, so the device stays Found instead of becoming
  // Unreachable.
  EXPECT_EQ(d.outcome, DiscoveryOutcome::Found);
  // cut_by_deadline holds only for an unreachable error once the deadline has passed; a future
  // deadline or a protocol error does not count.
  EXPECT_TRUE(cut_by_deadline(OnvifError::unreachable("x"), limits.deadline));
  EXPECT_FALSE(cut_by_deadline(OnvifError::unreachable("x"), steady_clock::now() + 1s));
  EXPECT_FALSE(cut_by_deadline(OnvifError::protocol_error("HTTP 500"), limits.deadline));
}

// Only the host is replaced. User information up to its last @, the port, path, query and fragment
// all stay, a bracketed IPv6 host is replaced whole, and text without a scheme comes back
// unchanged.
TEST(RewriteUriHost, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"rtsp://user:p@ss@cam.internal:554/live?x=1#f", "10.0.0.5", "rtsp://user:p@ss@10.0.0.5:554/live?x=1#f"},
      {"rtsp://cam.internal/live", "10.0.0.5", "rtsp://10.0.0.5/live"},
      {"rtsp://cam.internal?x=1", "10.0.0.5", "rtsp://10.0.0.5?x=1"},
      {"rtsp://cam.internal#f", "10.0.0.5", "rtsp://10.0.0.5#f"},
      {"rtsp://cam.internal", "10.0.0.5", "rtsp://10.0.0.5"},
      {"not a uri", "10.0.0.5", "not a uri"},
      {"rtsp://[fe80::1]/live", "10.0.0.5", "rtsp://10.0.0.5/live"},
      {"rtsp://[fe80::1]:8554/live", "10.0.0.5", "rtsp://10.0.0.5:8554/live"},
  };
  for (const auto& [uri, host, want] : cases) EXPECT_EQ(rewrite_uri_host(uri, host), want) << uri;
  // rewrite_profile_hosts applies the same rewrite to each profile, and a profile without a URI
  // stays without one.
  std::vector<StreamProfile> ps(2);
  ps[0].rtsp_uri = "rtsp://a:1/x";
  auto out = rewrite_profile_hosts(ps, "h");
  EXPECT_EQ(out[0].rtsp_uri, "rtsp://h:1/x");
  EXPECT_FALSE(out[1].rtsp_uri);
}

}  // namespace
}  // namespace ombrix::discovery
