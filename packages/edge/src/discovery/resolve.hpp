#pragma once
// ONVIF device resolution: the camera's clock offset, its media service, its
// profiles and their stream URIs, with the stream hosts set to the device's.
#include <chrono>
#include <cstdint>
#include <functional>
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

  // An http(s) URL whose authority is a dotted IPv4 address (and a port) on
  // one of `networks` and not excluded above; a name, user information or
  // anything else is refused.
  bool may_send_credentials(std::string_view url) const;
};

// Resolves `device` in place through `transport`: sets `outcome`, and on
// success `profiles` and `clock_offset_s`. A device without xaddr becomes
// Unreachable with no request sent. A service address off `limits.networks`
// gets no request and counts as unreachable (`unresolved` OffNetwork when
// that ends the resolution). When the deadline comes first
// the device keeps its outcome, with no profiles and no offset.
void resolve_device_with(const OnvifTransport& transport, const OnvifCredentials& credentials,
                         DiscoveredDevice& device, const ResolveLimits& limits,
                         const WallClock& now = std::chrono::system_clock::now);

// resolve_device_with over `client` (each request's time-out cut to what is
// left before the deadline), on `pool`; returns the resolved copy of `device`.
boost::asio::awaitable<DiscoveredDevice> resolve_device(boost::asio::any_io_executor pool, OnvifHttp client,
                                                        OnvifCredentials credentials, DiscoveredDevice device,
                                                        ResolveLimits limits);

}  // namespace ombrix::discovery
