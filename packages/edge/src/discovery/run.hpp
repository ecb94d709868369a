#pragma once
// One discovery run: probe every chosen interface, optionally sweep their
// networks and resolve every result over ONVIF, and return the sorted list.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// A responder must not stretch a run: the run ends this long after the
// listen time. With a sweep, the sweep runs while the probe listens and
// starts no connection later than its own share after the listen time;
// resolution gets the rest.
inline constexpr std::chrono::milliseconds kRunTimeBeyondListen{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kSweepTimeBeyondListen{std::chrono::seconds(30)};
// Devices resolved at once, each host at most once at a time, and how long
// one device keeps its turn once another waits for it: a slow host holds one
// slot, and only so long while others wait.
inline constexpr std::size_t kMaxConcurrentResolutions = 8;
inline constexpr std::chrono::milliseconds kDeviceResolveBudget{std::chrono::seconds(20)};
// Clock queries asked at once ahead of the resolutions: with those, no more
// connections than the sweep's bound.
inline constexpr std::size_t kMaxConcurrentChecks = kSweepInFlight - kMaxConcurrentResolutions;

// What cut a run short, for the listing.
struct DiscoveryNotes {
  std::size_t replies_ignored = 0;   // matches the reply caps turned away
  std::size_t sweep_hosts_left = 0;  // hosts the sweep did not reach in its time
};

struct DiscoveryReport {
  std::vector<DiscoveredDevice> devices;  // sorted by address
  DiscoveryNotes notes;
};

// What a run calls outside itself; tests replace them.
struct DiscoveryDeps {
  std::function<std::vector<address_v4>()> interfaces = local_ipv4_interfaces;
  // One outcome per interface, in the order given.
  std::function<boost::asio::awaitable<std::vector<ProbeTask::Outcome>>(
      std::vector<address_v4>, boost::asio::ip::udp::endpoint, std::chrono::milliseconds)>
      probe;
  std::function<std::vector<std::pair<address_v4, address_v4>>()> networks = local_ipv4_networks;
  // Sweeps the networks' host lists under one bound of kSweepInFlight
  // connections: no connection starts at or after the time point; one
  // outcome per list.
  std::function<boost::asio::awaitable<std::vector<SweepOutcome>>(std::vector<std::vector<address_v4>>,
                                                                  std::chrono::steady_clock::time_point)>
      sweep;
  // Asks one device-service URL the unauthenticated clock query within the
  // limits; up to kMaxConcurrentChecks at once. Without it, results are
  // resolved in their order of turns.
  std::function<boost::asio::awaitable<ClockAnswer>(std::string, ResolveLimits)> check;
  // Resolves one result with the run's credentials within the limits, its
  // check's answer standing for the first request; up to
  // kMaxConcurrentResolutions at once.
  std::function<boost::asio::awaitable<DiscoveredDevice>(OnvifCredentials, DiscoveredDevice, ResolveLimits,
                                                         std::optional<ClockAnswer>)>
      resolve;
  // The whole run ends by the listen time plus this; what is not resolved
  // by then keeps its Found outcome.
  std::chrono::milliseconds time_beyond_listen = kRunTimeBeyondListen;
  std::chrono::milliseconds sweep_beyond_listen = kSweepTimeBeyondListen;
  std::chrono::milliseconds device_budget = kDeviceResolveBudget;
};

// The real probes, sweep and ONVIF resolution (one HTTP client for the run).
DiscoveryDeps default_discovery_deps();

// Never fails: every failure ends in a log event or a result's outcome.
// A reply with an XAddr naming the address it came from is that host's own,
// listed and resolved there; hosts that each answer so with one endpoint
// address are all listed, said to share it, and none is resolved.
// With credentials, a result is resolved only when its device service lies
// on the network of a probed interface (and is not this machine), and its
// requests carrying the credentials go to such hosts only: any host on the
// LAN can answer a Probe with any source address, and the credentials must
// not follow an address it made up. Every host gets its first device
// checked before any host its second, and devices are resolved in the order
// their checks answered.
boost::asio::awaitable<DiscoveryReport> discover_devices(DiscoveryOptions options, DiscoveryDeps deps);
boost::asio::awaitable<DiscoveryReport> discover_devices(DiscoveryOptions options);

}  // namespace ombrix::discovery
