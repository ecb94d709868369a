#include "discovery/run.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "discovery/match.hpp"
#include "discovery/resolve.hpp"
#include "discovery/soap.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime/task.hpp"

namespace ombrix::discovery {

namespace asio = boost::asio;

// g++ 12 pairs Asio's aligned frame allocation with the sized delete once
// these coroutines are inlined and warns falsely (-Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr const char* kTarget = "ombrix::discovery";
constexpr const char* kWsdTarget = "ombrix::discovery::wsdiscovery";

asio::awaitable<std::vector<ProbeTask::Outcome>> probe_with_tasks(std::vector<address_v4> interfaces,
                                                                  asio::ip::udp::endpoint target,
                                                                  std::chrono::milliseconds listen) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ProbeTask> tasks = spawn_interface_probes(ex, interfaces, target, listen);
  std::vector<ProbeTask::Outcome> out;
  // In interface order, not in order of completion.
  for (auto& task : tasks) {
    ProbeTask::Outcome o;
    try {
      o.result = co_await task.join();
      o.ok = true;
    } catch (const std::exception& e) {
      runtime::rethrow_if_cancelled();
      o.error = e.what();
    }
    out.push_back(std::move(o));
  }
  co_return out;
}

asio::awaitable<DiscoveredDevice> resolve_with_client(std::shared_ptr<std::optional<OnvifHttp>> client,
                                                      OnvifCredentials credentials, DiscoveredDevice device) {
  if (!*client) {
    if (!device.xaddr) {
      device.outcome = DiscoveryOutcome::Unreachable;
      co_return device;
    }
    OnvifError e = OnvifError::unreachable("could not create HTTP client");
    log::debug(kTarget, "resolve failed", {{"host", device.host}, {"error", e.text()}});
    device.outcome = DiscoveryOutcome::Unreachable;
    co_return device;
  }
  // Named awaitables, not temporaries of the co_await expression (g++ 12).
  OnvifHttp http = **client;
  auto op = resolve_device(std::move(http), std::move(credentials), std::move(device));
  DiscoveredDevice resolved = co_await std::move(op);
  co_return resolved;
}

bool on_network(address_v4 host, address_v4 local, address_v4 mask) {
  return (host.to_uint() & mask.to_uint()) == (local.to_uint() & mask.to_uint());
}

}  // namespace

std::chrono::seconds clamp_listen_seconds(std::uint64_t seconds) {
  return seconds > static_cast<std::uint64_t>(kMaxListen.count()) ? kMaxListen
                                                                  : std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

DiscoveryDeps default_discovery_deps() {
  DiscoveryDeps deps;
  deps.probe = [](std::vector<address_v4> ifs, asio::ip::udp::endpoint target, std::chrono::milliseconds listen) {
    return probe_with_tasks(std::move(ifs), target, listen);
  };
  deps.sweep = [](std::vector<address_v4> hosts) { return sweep_hosts(std::move(hosts)); };
  // One client for the whole run, made on first use.
  auto client = std::make_shared<std::optional<OnvifHttp>>();
  auto made = std::make_shared<bool>(false);
  deps.resolve = [client, made](OnvifCredentials creds, DiscoveredDevice device) {
    if (!*made) {
      *made = true;
      try {
        client->emplace(OnvifHttp{HttpClient(), kOnvifRequestTimeout});
      } catch (const std::exception&) {
        client->reset();
      }
    }
    return resolve_with_client(client, std::move(creds), std::move(device));
  };
  return deps;
}

asio::awaitable<std::vector<DiscoveredDevice>> discover_devices(DiscoveryOptions options) {
  DiscoveryDeps deps = default_discovery_deps();
  auto op = discover_devices(std::move(options), std::move(deps));
  std::vector<DiscoveredDevice> list = co_await std::move(op);
  co_return list;
}

asio::awaitable<std::vector<DiscoveredDevice>> discover_devices(DiscoveryOptions options, DiscoveryDeps deps) {
  std::vector<address_v4> interfaces =
      options.interface ? std::vector<address_v4>{*options.interface} : deps.interfaces();
  if (interfaces.empty()) {
    log::warn(kTarget, "no non-loopback IPv4 interface found; nothing to probe");
    co_return std::vector<DiscoveredDevice>{};
  }

  const asio::ip::udp::endpoint target(asio::ip::make_address_v4(kWsDiscoveryGroup), kWsDiscoveryPort);
  auto probing = deps.probe(interfaces, target, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
  std::vector<ProbeTask::Outcome> outcomes = co_await std::move(probing);

  // Kept matches across interfaces: first key wins.
  struct Kept {
    address_v4 interface;
    ReceivedMatch match;
  };
  std::vector<Kept> kept;
  std::set<std::string> keys;
  for (auto& o : outcomes) {
    if (!o.ok) {
      log::warn(kWsdTarget, "a discovery interface task failed", {{"error", o.error}});
      continue;
    }
    for (auto& m : o.result.matches) {
      if (keys.insert(probe_match_key(m.match)).second) kept.push_back({o.result.interface, std::move(m)});
    }
  }

  std::vector<DiscoveredDevice> results;
  std::vector<address_v4> senders;  // of the probe results, by position
  std::set<std::string> identities;
  for (auto& k : kept) {
    std::optional<std::string> host = xaddr_host(k.match.match.xaddrs);
    if (!host) continue;
    DiscoveredDevice d;
    d.endpoint_uuid = k.match.match.address;
    d.xaddr = first_http_xaddr(k.match.match.xaddrs);
    d.host = std::move(*host);
    d.make = scope_name(k.match.match.scopes);
    d.hardware = scope_hardware(k.match.match.scopes);
    d.interface = k.interface.to_string();
    d.source = DiscoverySource::Probe;
    if (!identities.insert(device_identity(d)).second) continue;
    results.push_back(std::move(d));
    senders.push_back(k.match.from);
  }

  std::vector<std::pair<address_v4, address_v4>> probed_networks;
  if (options.sweep || options.credentials) {
    for (const auto& net : deps.networks()) {
      if (std::find(interfaces.begin(), interfaces.end(), net.first) != interfaces.end()) probed_networks.push_back(net);
    }
  }

  if (options.sweep) {
    std::vector<std::pair<address_v4, std::vector<SweepHit>>> all_hits;
    for (const auto& [local, mask] : probed_networks) {
      auto hosts = hosts_in_network(local, mask);
      if (auto* error = std::get_if<std::string>(&hosts)) {
        log::warn(kTarget, "skipping sweep on this interface", {{"interface", local.to_string()}, {"error", *error}});
        continue;
      }
      auto& list = std::get<std::vector<address_v4>>(hosts);
      log::info(kTarget, "sweeping", {{"interface", local.to_string()}, {"hosts", list.size()}});
      auto sweeping = deps.sweep(std::move(list));
      std::vector<SweepHit> hits = co_await std::move(sweeping);
      all_hits.emplace_back(local, std::move(hits));
    }
    merge_sweep_hits(results, all_hits);
  }

  if (options.credentials) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      DiscoveredDevice& d = results[i];
      if (d.source == DiscoverySource::Probe) {
        boost::system::error_code ec;
        address_v4 host = asio::ip::make_address_v4(d.host, ec);
        bool trusted = !ec && (host == senders[i] || std::any_of(probed_networks.begin(), probed_networks.end(),
                                                                 [&](const auto& n) {
                                                                   return on_network(host, n.first, n.second);
                                                                 }));
        if (!trusted) {
          log::debug(kTarget, "not resolving a reply whose device address is neither its sender nor on a probed network",
                     {{"host", d.host}, {"from", senders[i].to_string()}});
          continue;
        }
      }
      auto resolving = deps.resolve(*options.credentials, std::move(d));
      DiscoveredDevice resolved = co_await std::move(resolving);
      d = std::move(resolved);
    }
  }

  std::stable_sort(results.begin(), results.end(), compare_devices_by_address);
  co_return results;
}

#pragma GCC diagnostic pop

}  // namespace ombrix::discovery
