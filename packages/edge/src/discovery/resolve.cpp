/*
 * Resolves one discovered device over ONVIF SOAP: a clock query without credentials (or an answer
 * asked ahead), then authenticated GetServices, GetProfiles at Media2 and then Media1, and
 * GetStreamUri for each profile. Resolver holds the state of one resolution: the clock offset that
 * stamps every later UsernameToken, and the flags cut_short_, withheld_ and not_onvif_, which
 * resolve_device_with reads after run() to choose the outcome and the unresolved reason. Every
 * request passes send, which refuses at the deadline or on stop. Authenticated requests also pass
 * may_send_credentials first. resolve_device and ask_clock move this blocking work onto a pool,
 * with each request's time-out cut to the run's deadline.
 */
#include "discovery/resolve.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "discovery/match.hpp"
#include "discovery/onvif_reply.hpp"
#include "discovery/util.hpp"
#include "runtime/blocking.hpp"

namespace ombrix::discovery {

namespace {

constexpr const char* kOnvifTarget = "ombrix::discovery::onvif";
constexpr const char* kDiscoveryTarget = "ombrix::discovery";

// A media service to ask for profiles: media2 selects the Media2 actions and bodies, address is
// that service's URL.
struct Candidate {
  bool media2;
  std::string address;
};

const char* service_name(bool media2) { return media2 ? "Media2" : "Media1"; }

// The steps of one resolution; an OnvifError ends it.
class Resolver {
 public:
  // Keeps references to transport, credentials, now, limits and clock, so a Resolver must not
  // outlive them; resolve_device_with builds it on its own stack.
  Resolver(const OnvifTransport& transport, const OnvifCredentials& credentials, std::string xaddr,
           const WallClock& now, bool guessed, const ResolveLimits& limits, const std::optional<ClockAnswer>& clock)
      : transport_(transport),
        credentials_(credentials),
        now_(now),
        xaddr_(std::move(xaddr)),
        guessed_(guessed),
        limits_(limits),
        clock_(clock) {}

  // Whether the deadline or the run's stop ended the resolution early.
  bool cut_short() const { return cut_short_; }
  // Whether a request was withheld from an address off the probed networks.
  bool withheld() const { return withheld_; }
  // Whether a swept host answered the clock query, but not as an ONVIF device.
  bool not_onvif() const { return not_onvif_; }

  // Fills profiles and offset, or returns the error that ends resolution.
  std::optional<OnvifError> run(std::vector<StreamProfile>& profiles, std::int64_t& offset) {
    // Zero stands whenever the clock query fails or names no UTC time, so the auth timestamps then
    // assume both clocks agree.
    offset = 0;
    // A device elsewhere gets nothing at all, not even the query without credentials.
    if (!limits_.may_send_credentials(xaddr_)) return off_network(xaddr_).error();
    // An answer asked ahead stands in for the first request, with the time it was received, so no
    // second query goes out and the offset is measured at that receipt.
    OnvifResult clock = clock_ ? clock_->result
                               : send(xaddr_, get_system_date_and_time_action(),
                                      soap_envelope(get_system_date_and_time_body(), std::nullopt));
    const auto answered_at = clock_ ? clock_->received : now_();
    // A swept host is only a guess: it gets digests of the password only
    // once it has answered the unauthenticated query like an ONVIF device.
    if (guessed_ && !clock.ok() && clock.error().kind() == OnvifError::Kind::Unreachable) return clock.error();
    // Here a swept host either failed with some other error or replied with something that is not
    // a SOAP envelope; not_onvif_ maps to Unresolved::NotOnvif. An Unreachable failure just above
    // returns without setting it.
    if (guessed_ && !(clock.ok() && is_soap_envelope(clock.reply()))) {
      log::debug(kOnvifTarget, "no SOAP answer to GetSystemDateAndTime; not sending credentials",
                 {{"xaddr", xaddr_}});
      not_onvif_ = true;
      return OnvifError::unreachable("no ONVIF answer to GetSystemDateAndTime; no credentials were sent");
    }
    if (clock.ok()) {
      if (auto camera = parse_system_date_and_time(clock.reply())) {
        // Camera time minus the time of the answer: a camera reading 30 s ahead gives 30, which is
        // inside the silent band; 90 or -75 would warn.
        offset = clock_offset_seconds(*camera, answered_at);
        if (offset <= -60 || offset >= 60) {
          log::warn(kOnvifTarget,
                    "camera clock differs from ours; correcting auth timestamps and expect its recordings to be "
                    "misstamped by the same amount",
                    {{"xaddr", xaddr_}, {"offset_s", offset}});
        }
      } else {
        log::warn(kOnvifTarget, "no UTC clock in GetSystemDateAndTime; assuming no offset", {{"xaddr", xaddr_}});
      }
    } else if (clock.error().kind() == OnvifError::Kind::Unreachable) {
      // For a probed device, only an Unreachable failure ends it here; a SOAP fault or any other
      // error goes on with offset 0.
      return clock.error();
    } else {
      log::warn(kOnvifTarget,
                fmt::format("GetSystemDateAndTime failed ({}); assuming no clock offset", clock.error().text()),
                {{"xaddr", xaddr_}});
    }
    // Must be set before the first authed call, because corrected_now stamps every token with
    // offset_.
    offset_ = offset;

    MediaServices services;
    OnvifResult sr = authed(xaddr_, get_services_action(), get_services_body());
    // A cut request is reported only as a cut: resolve_device_with tests cut_short() before the
    // error, so this error's kind does not decide the outcome.
    if (cut_short_) return sr.error();
    if (sr.ok()) {
      services = parse_services(sr.reply());
    } else if (sr.error().kind() == OnvifError::Kind::CredentialsRejected ||
               sr.error().kind() == OnvifError::Kind::Unreachable) {
      // Any other failure leaves services empty, so profiles are asked of the device service URL
      // itself.
      return sr.error();
    } else {
      log::warn(kOnvifTarget,
                fmt::format("GetServices failed ({}); falling back to the device service URL", sr.error().text()),
                {{"xaddr", xaddr_}});
    }

    // Media2 goes first when GetServices named it, and Media1 always goes last: at its own
    // address, or at xaddr when none was named.
    std::vector<Candidate> candidates;
    if (services.media2) candidates.push_back({true, *services.media2});
    candidates.push_back({false, services.media1.value_or(xaddr_)});

    std::optional<Candidate> found;
    std::optional<OnvifError> last_error;
    for (const auto& c : candidates) {
      // Each service address passes authed's check, because it came from the device's reply; one
      // off the probed networks fails Unreachable and sets withheld_.
      OnvifResult pr = authed(c.address, get_profiles_action(c.media2), get_profiles_body(c.media2));
      if (cut_short_) return pr.error();
      if (!pr.ok()) {
        // Rejected credentials at either service end the resolution; any other failure moves on to
        // the next candidate and is remembered.
        if (pr.error().kind() == OnvifError::Kind::CredentialsRejected) return pr.error();
        log::warn(kOnvifTarget, fmt::format("GetProfiles failed: {}", pr.error().text()),
                  {{"xaddr", xaddr_}, {"service", service_name(c.media2)}});
        last_error = pr.error();
        continue;
      }
      auto list = parse_profiles(pr.reply());
      if (list.empty()) {
        log::warn(kOnvifTarget, "GetProfiles returned no profiles",
                  {{"xaddr", xaddr_}, {"service", service_name(c.media2)}});
        continue;
      }
      // The first non-empty list wins, and its service is the one asked for stream URIs.
      profiles = std::move(list);
      found = c;
      break;
    }
    if (!found) {
      // An empty answer after an earlier failure keeps that failure.
      if (last_error && last_error->kind() == OnvifError::Kind::Unreachable) return last_error;
      return OnvifError::no_usable_profile();
    }

    log::info(kOnvifTarget, "resolved media profiles",
              {{"xaddr", xaddr_}, {"service", service_name(found->media2)}, {"profiles", profiles.size()}});
    // A failed GetStreamUri other than a rejection leaves that profile's rtsp_uri absent and goes
    // on to the next.
    for (auto& p : profiles) {
      OnvifResult ur =
          authed(found->address, get_stream_uri_action(found->media2), get_stream_uri_body(found->media2, p.token));
      // Earlier profiles keep their URIs and later ones have none; resolve_device_with keeps them
      // only when at least one URI came.
      if (cut_short_) break;  // what it answered so far is kept
      if (ur.ok()) {
        p.rtsp_uri = parse_stream_uri(ur.reply());
      } else if (ur.error().kind() == OnvifError::Kind::CredentialsRejected) {
        return ur.error();
      } else {
        log::warn(kOnvifTarget, fmt::format("GetStreamUri failed: {}", ur.error().text()),
                  {{"xaddr", xaddr_}, {"profile", p.token}});
      }
    }
    return std::nullopt;
  }

 private:
  // Each request carries its own fresh token, and goes only where the run allows.
  OnvifResult authed(const std::string& address, const std::string& action, const std::string& body) {
    // Checked on every request, since service addresses come from the device's own replies.
    if (!limits_.may_send_credentials(address)) return off_network(address);
    // A fresh token per request, stamped with the camera's time as estimated from offset_.
    return send(address, action, soap_envelope(body, corrected_now(credentials_, offset_, now_())));
  }

  OnvifResult send(const std::string& address, const std::string& action, std::string envelope) {
    // Both refusals set cut_short_ without calling the transport; the deadline is tested before
    // the stop flag.
    if (std::chrono::steady_clock::now() >= limits_.deadline) {
      cut_short_ = true;
      return OnvifError::unreachable("the discovery run is out of time");
    }
    if (limits_.stop && limits_.stop->load()) {
      cut_short_ = true;
      return OnvifError::unreachable("the discovery run gave this device's turn to others");
    }
    OnvifResult result = transport_(address, action, std::move(envelope));
    // A request whose time-out the deadline cut short says nothing of the device.
    if (cut_by_deadline(result, limits_.deadline)) cut_short_ = true;
    return result;
  }

  // Sets withheld_, which resolve_device_with turns into Unresolved::OffNetwork when the
  // resolution ends Unreachable.
  OnvifResult off_network(const std::string& address) {
    withheld_ = true;
    log::warn(kOnvifTarget, "not sending credentials to an address off the probed networks",
              {{"xaddr", xaddr_}, {"address", address}});
    return OnvifError::unreachable("not on a probed network; no credentials were sent there");
  }

  const OnvifTransport& transport_;
  const OnvifCredentials& credentials_;
  const WallClock& now_;
  std::string xaddr_;
  bool guessed_;  // a sweep hit's guessed device-service URL
  const ResolveLimits& limits_;
  const std::optional<ClockAnswer>& clock_;
  std::int64_t offset_ = 0;
  bool cut_short_ = false;
  bool withheld_ = false;
  bool not_onvif_ = false;
};

}  // namespace

UsernameToken corrected_now(const OnvifCredentials& credentials, std::int64_t offset_s,
                            std::chrono::system_clock::time_point now) {
  // A new v4 nonce on each call, so no two tokens of a resolution share one.
  Uuid nonce = uuid_v4();
  return username_token(credentials, corrected_time(now, offset_s), nonce.bytes);
}

std::string rewrite_uri_host(std::string_view uri, std::string_view host) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  std::string_view scheme = uri.substr(0, sep);
  std::string_view after = uri.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // rfind takes the last '@', so everything before it counts as user information.
  auto at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at + 1);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    // A bracketed IPv6 literal holds colons of its own.
    auto close = host_port.find(']');
    // Without a ':' right after the closing bracket, or with no bracket at all, port stays empty
    // and the whole authority after userinfo is replaced.
    if (close != std::string_view::npos && close + 1 < host_port.size() && host_port[close + 1] == ':') {
      port = host_port.substr(close + 1);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    port = host_port.substr(colon);
  }
  std::string out;
  out.reserve(uri.size() + host.size());
  out.append(scheme).append("://").append(userinfo).append(host).append(port).append(rest);
  return out;
}

std::vector<StreamProfile> rewrite_profile_hosts(std::vector<StreamProfile> profiles, std::string_view host) {
  for (auto& p : profiles) {
    // Absent URIs stay absent.
    if (p.rtsp_uri) p.rtsp_uri = rewrite_uri_host(*p.rtsp_uri, host);
  }
  return profiles;
}

bool ResolveLimits::may_send_credentials(std::string_view url) const {
  auto split = split_after_scheme(url);
  // Only http and https qualify, in any letter case; an RTSP or unparsable URL is refused.
  if (!split || !(text::ascii_iequals(split->first, "http") || text::ascii_iequals(split->first, "https"))) {
    return false;
  }
  std::string_view authority = split->second.substr(0, split->second.find_first_of("/?#"));
  // Only digits, dots and one port colon: no name, no user information, nothing
  // an HTTP library could read as another host.
  if (authority.find_first_not_of("0123456789.:") != std::string_view::npos ||
      std::count(authority.begin(), authority.end(), ':') > 1) {
    return false;
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  boost::system::error_code ec;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return false;
  // A local account can answer a Probe with this machine's own address.
  if (address.is_loopback() || address.is_unspecified()) return false;
  if (std::find(own.begin(), own.end(), address) != own.end()) return false;
  const std::uint32_t a = address.to_uint();
  bool on = false;
  for (const auto& [local, netmask] : networks) {
    const std::uint32_t mask = netmask.to_uint();
    const std::uint32_t network = local.to_uint() & mask;
    if ((a & mask) != network) continue;
    // The network and broadcast addresses of a network with hosts are no device's.
    if (mask < 0xFFFFFFFEu && (a == network || a == (network | ~mask))) return false;
    if (a == local.to_uint()) return false;
    on = true;
  }
  // False when the address lies on none of the networks.
  return on;
}

void resolve_device_with(const OnvifTransport& transport, const OnvifCredentials& credentials,
                         DiscoveredDevice& device, const ResolveLimits& limits, const WallClock& now,
                         const std::optional<ClockAnswer>& clock) {
  // Cleared first, so every early return leaves no profiles and no offset.
  device.profiles.clear();
  device.clock_offset_s.reset();
  if (!device.xaddr) {
    device.outcome = DiscoveryOutcome::Unreachable;
    return;
  }
  std::vector<StreamProfile> profiles;
  std::int64_t offset = 0;
  // Only sweep hits count as guessed, which gates the credentials on an ONVIF answer to the clock
  // query.
  Resolver resolver(transport, credentials, *device.xaddr, now, device.source == DiscoverySource::Sweep, limits,
                    clock);
  std::optional<OnvifError> error = resolver.run(profiles, offset);
  // Tested before the error: a cut resolution is judged only by what it answered.
  if (resolver.cut_short()) {
    const auto answered = std::count_if(profiles.begin(), profiles.end(), [](const auto& p) { return p.rtsp_uri; });
    log::warn(kOnvifTarget, "stopped resolving this device before its end; keeping what it answered",
              {{"xaddr", *device.xaddr},
               {"profiles", profiles.size()},
               {"stream_uris", static_cast<std::size_t>(answered)}});
    // With no stream URI it stays as it was, usually Found; resolve_worker then records
    // DeviceBudget or RunDeadline.
    if (answered == 0) return;  // not resolved: keeps what it was
    device.clock_offset_s = offset;
    // Stream URLs are rewritten to name the host the result is listed under.
    device.profiles = rewrite_profile_hosts(std::move(profiles), device.host);
    device.outcome = DiscoveryOutcome::Ready;
    return;
  }
  if (error) {
    switch (error->kind()) {
      case OnvifError::Kind::CredentialsRejected:
        device.outcome = DiscoveryOutcome::AuthFailed;
        break;
      case OnvifError::Kind::Unreachable:
        log::debug(kDiscoveryTarget, "resolve failed", {{"host", device.host}, {"error", error->text()}});
        device.outcome = DiscoveryOutcome::Unreachable;
        // Both flags only add the reason; the outcome stays Unreachable either way.
        if (resolver.withheld()) device.unresolved = Unresolved::OffNetwork;
        if (resolver.not_onvif()) device.unresolved = Unresolved::NotOnvif;
        break;
      default:
        device.outcome = DiscoveryOutcome::NoProfiles;
        break;
    }
    return;
  }
  device.clock_offset_s = offset;
  device.profiles = rewrite_profile_hosts(std::move(profiles), device.host);
  device.outcome = device.profiles.empty() ? DiscoveryOutcome::NoProfiles : DiscoveryOutcome::Ready;
}

// g++ 12 pairs Asio's aligned frame allocation with the sized delete once
// these coroutines are inlined and warns falsely (-Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

bool cut_by_deadline(const OnvifResult& result, std::chrono::steady_clock::time_point deadline) {
  // A transport may give up on a request bounded by the deadline this early.
  constexpr std::chrono::milliseconds kSlack{50};
  // An Unreachable failure that ends within 50 ms of the deadline counts as cut by it.
  return !result.ok() && result.error().kind() == OnvifError::Kind::Unreachable &&
         std::chrono::steady_clock::now() + kSlack >= deadline;
}

OnvifHttp bounded_by(const OnvifHttp& client, std::chrono::steady_clock::time_point deadline) {
  OnvifHttp bounded = client;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Example: a 5000 ms client with 1200 ms left gets 1200, with 9000 ms left keeps 5000, and at or
  // past the deadline gets 1 ms.
  bounded.timeout = std::clamp(left, std::chrono::milliseconds(1), client.timeout);
  return bounded;
}

boost::asio::awaitable<DiscoveredDevice> resolve_device(boost::asio::any_io_executor pool, OnvifHttp client,
                                                        OnvifCredentials credentials, DiscoveredDevice device,
                                                        ResolveLimits limits, std::optional<ClockAnswer> clock) {
  // The work and its awaitable are named locals: g++ 12 mishandles
  // temporaries of a co_await expression (their destruction corrupted the heap).
  auto work = [client = std::move(client), credentials = std::move(credentials), device = std::move(device),
               limits = std::move(limits), clock = std::move(clock)]() mutable {
    // Captures client and limits by reference; the transport is used only inside the
    // resolve_device_with call below, while work is alive.
    OnvifTransport transport = [&client, &limits](const std::string& xaddr, const std::string& action,
                                                  std::string envelope) {
      // No request may outlast the run's deadline.
      return onvif_request_blocking(bounded_by(client, limits.deadline), xaddr, action, std::move(envelope));
    };
    resolve_device_with(transport, credentials, device, limits, std::chrono::system_clock::now, clock);
    return device;
  };
  // The work goes to runtime::run_blocking on pool, and the device it returns becomes this
  // coroutine's result.
  auto op = runtime::run_blocking(std::move(pool), std::move(work));
  DiscoveredDevice resolved = co_await std::move(op);
  co_return resolved;
}

boost::asio::awaitable<ClockAnswer> ask_clock(boost::asio::any_io_executor pool, OnvifHttp client, std::string xaddr,
                                              ResolveLimits limits) {
  auto work = [client = std::move(client), xaddr = std::move(xaddr), limits = std::move(limits)]() {
    // Stays as the result when limits refuse the address, so nothing is sent there.
    OnvifResult result = OnvifError::unreachable("not on a probed network; nothing was sent there");
    if (std::chrono::steady_clock::now() >= limits.deadline) {
      result = OnvifError::unreachable("the discovery run is out of time");
    } else if (limits.may_send_credentials(xaddr)) {
      result = onvif_request_blocking(bounded_by(client, limits.deadline), xaddr, get_system_date_and_time_action(),
                                      soap_envelope(get_system_date_and_time_body(), std::nullopt));
    }
    // The receipt time is taken after the request returns, and the offset is later measured from
    // it.
    return ClockAnswer{std::move(result), std::chrono::system_clock::now()};
  };
  auto op = runtime::run_blocking(std::move(pool), std::move(work));
  ClockAnswer answer = co_await std::move(op);
  co_return answer;
}

#pragma GCC diagnostic pop

}  // namespace ombrix::discovery
