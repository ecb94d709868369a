#pragma once
// One discovery run: probe every chosen interface, optionally sweep their
// networks and resolve every result over ONVIF, and return the sorted list.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/records.hpp"
#include "discovery/resolve.hpp"
#include "discovery/sweep.hpp"
#include "discovery/wsdiscovery.hpp"

namespace ombrix::discovery {

// Listen times beyond this are clamped (the option accepts any u64 seconds,
// which the monotonic clock cannot represent); ten years is "forever" here.
inline constexpr std::chrono::seconds kMaxListen{std::chrono::hours(24 * 3653)};
std::chrono::seconds clamp_listen_seconds(std::uint64_t seconds);

// A responder must not stretch a run: resolution ends this long after the
// listen time, and resolves this many devices at once.
inline constexpr std::chrono::milliseconds kRunTimeBeyondListen{std::chrono::seconds(60)};
inline constexpr std::size_t kMaxConcurrentResolutions = 8;

// What a run calls outside itself; tests replace them.
struct DiscoveryDeps {
  std::function<std::vector<address_v4>()> interfaces = local_ipv4_interfaces;
  // One outcome per interface, in the order given.
  std::function<boost::asio::awaitable<std::vector<ProbeTask::Outcome>>(
      std::vector<address_v4>, boost::asio::ip::udp::endpoint, std::chrono::milliseconds)>
      probe;
  std::function<std::vector<std::pair<address_v4, address_v4>>()> networks = local_ipv4_networks;
  std::function<boost::asio::awaitable<std::vector<SweepHit>>(std::vector<address_v4>)> sweep;
  // Resolves one result with the run's credentials within the limits;
  // up to kMaxConcurrentResolutions at once.
  std::function<boost::asio::awaitable<DiscoveredDevice>(OnvifCredentials, DiscoveredDevice, ResolveLimits)> resolve;
  // The whole run ends by the listen time plus this; what is not resolved
  // by then keeps its Found outcome.
  std::chrono::milliseconds time_beyond_listen = kRunTimeBeyondListen;
};

// The real probes, sweep and ONVIF resolution (one HTTP client for the run).
DiscoveryDeps default_discovery_deps();

// Never fails: every failure ends in a log event or a result's outcome.
// With credentials, a result is resolved only when its device service lies
// on the network of a probed interface, and its requests carrying the
// credentials go to such hosts only: any host on the LAN can answer a Probe
// with any source address, and the credentials must not follow an address it
// made up.
boost::asio::awaitable<std::vector<DiscoveredDevice>> discover_devices(DiscoveryOptions options, DiscoveryDeps deps);
boost::asio::awaitable<std::vector<DiscoveredDevice>> discover_devices(DiscoveryOptions options);

}  // namespace ombrix::discovery
