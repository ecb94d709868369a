#pragma once
// The subnet sweep's pure parts: the local networks, the host list of one
// network, the device-service URL of a hit, and merging hits into results.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "discovery/records.hpp"

namespace ombrix::discovery {

using boost::asio::ip::address_v4;

// Ports tried per host, in this order.
inline constexpr std::uint16_t kSweepPorts[] = {554, 80, 8000, 2020};
// Ports that suggest an ONVIF device service, in order of preference.
inline constexpr std::uint16_t kDeviceServicePorts[] = {80, 8000, 2020};
inline constexpr std::uint64_t kSweepHostLimit = 1024;
inline constexpr std::string_view kDeviceServicePath = "/onvif/device_service";
inline constexpr std::chrono::milliseconds kSweepConnectTimeout{300};
inline constexpr std::size_t kSweepInFlight = 128;

struct SweepHit {
  std::vector<std::uint16_t> ports;  // ascending, unique
  address_v4 address;

  bool operator==(const SweepHit&) const = default;
};

// Local IPv4 addresses whose first octet is not 127, first occurrence wins.
// On failure: a WARN and an empty list.
std::vector<address_v4> local_ipv4_interfaces();

// (address, netmask) of every local IPv4 entry with a netmask whose first
// octet is not 127, not de-duplicated. On failure: an INFO and an empty list.
std::vector<std::pair<address_v4, address_v4>> local_ipv4_networks();

// The hosts of the network of `local` under `netmask`, ascending, without
// `local` itself; empty for /31 and /32. The error text when the mask is not
// contiguous or the network has more than kSweepHostLimit host addresses.
std::variant<std::vector<address_v4>, std::string> hosts_in_network(address_v4 local, address_v4 netmask);

struct PortProbeResult {
  address_v4 address;
  std::uint16_t port = 0;
  bool open = false;  // connected within the time-out
};

// One TCP connect, closed at once without sending anything; refused, failed
// and timed-out attempts are not open. Never fails, logs nothing.
boost::asio::awaitable<PortProbeResult> probe_tcp_port(address_v4 address, std::uint16_t port,
                                                       std::chrono::milliseconds timeout);

struct SweepOutcome {
  std::vector<SweepHit> hits;
  std::size_t hosts_left = 0;  // hosts not (fully) tried by the deadline
};

// Sweeps several host lists under one bound: at most `in_flight` attempts
// open in all, taken from the lists in turn, so that a list that is done
// hands its share to the rest. One outcome per list, in order; each list
// logs "subnet sweep complete".
boost::asio::awaitable<std::vector<SweepOutcome>> sweep_host_lists(
    std::vector<std::vector<address_v4>> lists,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::size_t in_flight = kSweepInFlight);

// Tries kSweepPorts on every host, at most `in_flight` attempts at once,
// each bounded by kSweepConnectTimeout, and starts no attempt at or after
// `deadline`; the hosts with an open port, in host-list order. Logs
// "subnet sweep complete".
boost::asio::awaitable<SweepOutcome> sweep_hosts(
    std::vector<address_v4> hosts,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::size_t in_flight = kSweepInFlight);

// "http://{ip}/onvif/device_service" for port 80, else with ":{port}" for
// the first of 8000 and 2020 that is open; nullopt when none is.
std::optional<std::string> device_service_url(const SweepHit& hit);

// Appends one Sweep result per hit whose dotted host is not yet the exact
// `host` of a result. `hits` holds each swept interface with its hits.
void merge_sweep_hits(std::vector<DiscoveredDevice>& results,
                      const std::vector<std::pair<address_v4, std::vector<SweepHit>>>& hits);

}  // namespace ombrix::discovery
