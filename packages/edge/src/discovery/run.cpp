#include "discovery/run.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "discovery/match.hpp"
#include "discovery/resolve.hpp"
#include "discovery/soap.hpp"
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

// Resolves the results at `todo` with at most kMaxConcurrentResolutions at
// once; a result whose resolution has not ended by the deadline keeps what it
// was. All workers run on one strand, which alone touches `next` and `results`.
asio::awaitable<void> resolve_results(std::vector<DiscoveredDevice>& results, const std::vector<std::size_t>& todo,
                                      const DiscoveryDeps& deps, const OnvifCredentials& credentials,
                                      const ResolveLimits& limits) {
  if (todo.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    asio::steady_timer deadline(strand);
    deadline.expires_at(limits.deadline);
    while (next < todo.size() && std::chrono::steady_clock::now() < limits.deadline) {
      DiscoveredDevice& d = results[todo[next++]];
      using namespace asio::experimental::awaitable_operators;
      auto resolving = deps.resolve(credentials, d, limits);
      auto won = co_await (std::move(resolving) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (won.index() == 0) d = std::move(std::get<0>(won));
    }
  };
  using Op = decltype(asio::co_spawn(strand, worker(), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(kMaxConcurrentResolutions, todo.size()); ++i) {
    workers.push_back(asio::co_spawn(strand, worker(), asio::deferred));
  }
  auto all = asio::experimental::make_parallel_group(std::move(workers));
  auto [order, errors] = co_await all.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Each resolution has a client of its own: one client serves one transfer at a time.
asio::awaitable<DiscoveredDevice> resolve_on_pool(asio::any_io_executor pool, OnvifCredentials creds,
                                                  DiscoveredDevice device, ResolveLimits limits) {
  std::optional<OnvifHttp> client;
  try {
    client.emplace(OnvifHttp{HttpClient(), kOnvifRequestTimeout});
  } catch (const std::exception&) {
  }
  if (!client) {
    if (device.xaddr) {
      OnvifError e = OnvifError::unreachable("could not create HTTP client");
      log::debug(kTarget, "resolve failed", {{"host", device.host}, {"error", e.text()}});
    }
    device.outcome = DiscoveryOutcome::Unreachable;
    co_return device;
  }
  // Named awaitables, not temporaries of the co_await expression (g++ 12).
  auto op = resolve_device(std::move(pool), std::move(*client), std::move(creds), std::move(device), std::move(limits));
  DiscoveredDevice resolved = co_await std::move(op);
  co_return resolved;
}

// A deadline `after` from now, or the clock's end when that cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration after) {
  const auto now = std::chrono::steady_clock::now();
  return after >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                       : now + after;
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
  // Resolutions wait on the network, each on a thread of a pool of the run's
  // own (made on first use, kept while the run's deps live).
  auto pool = std::make_shared<std::optional<asio::thread_pool>>();
  deps.resolve = [pool](OnvifCredentials creds, DiscoveredDevice device, ResolveLimits limits) {
    if (!*pool) pool->emplace(kMaxConcurrentResolutions);
    return resolve_on_pool((*pool)->get_executor(), std::move(creds), std::move(device), std::move(limits));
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

  // No responder can stretch the run past this.
  const auto run_deadline = deadline_after(options.timeout + deps.time_beyond_listen);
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
    // Credentials go only to hosts on the probed (and so the swept) networks;
    // a reply's sender proves nothing, its source address costs nothing to forge.
    ResolveLimits limits{probed_networks, run_deadline};
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const DiscoveredDevice& d = results[i];
      if (d.xaddr && !limits.may_send_credentials(*d.xaddr)) {
        log::debug(kTarget, "not resolving a device whose address is not on a probed network",
                   {{"host", d.host}, {"xaddr", *d.xaddr}});
        continue;
      }
      todo.push_back(i);
    }
    auto resolving = resolve_results(results, todo, deps, *options.credentials, limits);
    co_await std::move(resolving);
  }

  std::stable_sort(results.begin(), results.end(), compare_devices_by_address);
  co_return results;
}

#pragma GCC diagnostic pop

}  // namespace ombrix::discovery
