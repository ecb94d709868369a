#include "discovery/sweep.hpp"

#include <algorithm>
#include <bit>
#include <exception>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/interfaces.hpp"

namespace ombrix::discovery {

namespace {

constexpr const char* kSweepTarget = "ombrix::discovery::sweep";
constexpr const char* kWsdTarget = "ombrix::discovery::wsdiscovery";

bool is_loopback_net(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

std::vector<address_v4> local_ipv4_interfaces() {
  std::vector<address_v4> out;
  try {
    for (const auto& entry : platform::ipv4_interface_addresses()) {
      if (is_loopback_net(entry.address)) continue;
      address_v4 a(entry.address);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  } catch (const std::exception& e) {
    log::warn(kWsdTarget, "could not enumerate local interfaces; discovery will find nothing", {{"error", e.what()}});
    return {};
  }
  return out;
}

std::vector<std::pair<address_v4, address_v4>> local_ipv4_networks() {
  std::vector<std::pair<address_v4, address_v4>> out;
  try {
    for (const auto& entry : platform::ipv4_interface_addresses()) {
      if (is_loopback_net(entry.address) || !entry.has_netmask) continue;
      out.emplace_back(address_v4(entry.address), address_v4(entry.netmask));
    }
  } catch (const std::exception& e) {
    log::info(kSweepTarget, "could not enumerate interfaces; skipping sweep", {{"error", e.what()}});
    return {};
  }
  return out;
}

std::variant<std::vector<address_v4>, std::string> hosts_in_network(address_v4 local, address_v4 netmask) {
  const std::uint32_t mask = netmask.to_uint();
  const int ones = std::countl_one(mask);
  if (ones + std::countr_zero(mask) != 32) {
    return fmt::format("netmask {} is not contiguous", netmask.to_string());
  }
  if (ones >= 31) return std::vector<address_v4>{};
  const std::uint64_t count = (std::uint64_t{1} << (32 - ones)) - 2;
  if (count > kSweepHostLimit) {
    return fmt::format("network /{} has {} host addresses, over the {} limit \u2014 refusing to sweep it", ones, count,
                       kSweepHostLimit);
  }
  const std::uint32_t network = local.to_uint() & mask;
  std::vector<address_v4> hosts;
  hosts.reserve(count);
  for (std::uint32_t h = network + 1; h < network + 1 + count; ++h) {
    if (h != local.to_uint()) hosts.emplace_back(h);
  }
  return hosts;
}

std::optional<std::string> device_service_url(const SweepHit& hit) {
  for (std::uint16_t port : kDeviceServicePorts) {
    if (std::find(hit.ports.begin(), hit.ports.end(), port) == hit.ports.end()) continue;
    if (port == 80) return fmt::format("http://{}{}", hit.address.to_string(), kDeviceServicePath);
    return fmt::format("http://{}:{}{}", hit.address.to_string(), port, kDeviceServicePath);
  }
  return std::nullopt;
}

void merge_sweep_hits(std::vector<DiscoveredDevice>& results,
                      const std::vector<std::pair<address_v4, std::vector<SweepHit>>>& hits) {
  for (const auto& [iface, iface_hits] : hits) {
    for (const auto& hit : iface_hits) {
      std::string host = hit.address.to_string();
      // Exact text: a probe result under a host name does not hide the hit.
      bool known = std::any_of(results.begin(), results.end(), [&](const auto& d) { return d.host == host; });
      if (known) continue;
      DiscoveredDevice d;
      d.xaddr = device_service_url(hit);
      d.host = std::move(host);
      d.interface = iface.to_string();
      d.source = DiscoverySource::Sweep;
      d.outcome = DiscoveryOutcome::Found;
      results.push_back(std::move(d));
    }
  }
}

}  // namespace ombrix::discovery
