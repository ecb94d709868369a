#pragma once
// ONVIF device resolution: the camera's clock offset, its media service, its
// profiles and their stream URIs, with the stream hosts set to the device's.
#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "discovery/records.hpp"
#include "discovery/soap.hpp"

namespace ombrix::discovery {

// One SOAP exchange: POST `envelope` with `action` to `xaddr`.
using OnvifTransport =
    std::function<OnvifResult(const std::string& xaddr, const std::string& action, std::string envelope)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A fresh UsernameToken (new nonce) stamped with `now` moved by the offset.
UsernameToken corrected_now(const OnvifCredentials& credentials, std::int64_t offset_s,
                            std::chrono::system_clock::time_point now);

// The URI with the host of its authority replaced by `host`; user
// information, port and everything after the authority are kept. A URI
// without "://" comes back unchanged. A bracketed IPv6 literal is replaced
// as a whole, its port (if any) kept.
std::string rewrite_uri_host(std::string_view uri, std::string_view host);
// rewrite_uri_host applied to every profile's `rtsp_uri`.
std::vector<StreamProfile> rewrite_profile_hosts(std::vector<StreamProfile> profiles, std::string_view host);

// What a run allows one resolution. Replies are not authenticated, so any
// host on the LAN can name a device or a service address: requests carrying
// the credentials go only to hosts on `networks` (pairs of a local address
// and its netmask) other than this machine's own addresses (`own`, and
// loopback) and each network's network and broadcast addresses, and nothing
// is sent at or after `deadline`.
struct ResolveLimits {
  std::vector<std::pair<boost::asio::ip::address_v4, boost::asio::ip::address_v4>> networks;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::vector<boost::asio::ip::address_v4> own{};
  // Set by the run (from another thread) when it gives up on the device:
  // no further request goes out, and what was answered is kept.
  std::shared_ptr<const std::atomic<bool>> stop{};

  // An http(s) URL whose authority is a dotted IPv4 address (and a port) on
  // one of `networks` and not excluded above; a name, user information or
  // anything else is refused.
  bool may_send_credentials(std::string_view url) const;
};

// The answer to the unauthenticated GetSystemDateAndTime that opens a
// resolution, when the run asked it ahead of the rest, and when it came.
struct ClockAnswer {
  OnvifResult result;
  std::chrono::system_clock::time_point received;
};

// Resolves `device` in place through `transport`: sets `outcome`, and on
// success `profiles` and `clock_offset_s`. A device without xaddr becomes
// Unreachable with no request sent. A service address off `limits.networks`
// gets no request and counts as unreachable (`unresolved` OffNetwork when
// that ends the resolution). A swept host that does not answer the clock
// query as an ONVIF device gets no credentials and is Unreachable
// (`unresolved` NotOnvif). With `clock`, that answer stands for the first
// request. When the deadline or `limits.stop` comes first the device keeps
// the profiles it named and the stream URIs it gave (Ready when there is
// one), or else its outcome, with no profiles and no offset; one WARN says so.
void resolve_device_with(const OnvifTransport& transport, const OnvifCredentials& credentials,
                         DiscoveredDevice& device, const ResolveLimits& limits,
                         const WallClock& now = std::chrono::system_clock::now,
                         const std::optional<ClockAnswer>& clock = std::nullopt);

// Whether `result` failed because the deadline cut its request short (it
// failed unreachable at the deadline): it says nothing of the device.
bool cut_by_deadline(const OnvifResult& result, std::chrono::steady_clock::time_point deadline);

// `client` with its time-out cut to what is left before `deadline` (at least 1 ms).
OnvifHttp bounded_by(const OnvifHttp& client, std::chrono::steady_clock::time_point deadline);

// resolve_device_with over `client` (each request bounded_by the deadline),
// on `pool`; returns the resolved copy of `device`.
boost::asio::awaitable<DiscoveredDevice> resolve_device(boost::asio::any_io_executor pool, OnvifHttp client,
                                                        OnvifCredentials credentials, DiscoveredDevice device,
                                                        ResolveLimits limits, std::optional<ClockAnswer> clock = {});

// The unauthenticated clock query alone, on `pool`, bounded_by the deadline;
// nothing is sent to an address that `limits` refuses.
boost::asio::awaitable<ClockAnswer> ask_clock(boost::asio::any_io_executor pool, OnvifHttp client, std::string xaddr,
                                              ResolveLimits limits);

}  // namespace ombrix::discovery
