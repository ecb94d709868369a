#include "discovery/run.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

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

// A deadline `after` from now, or the clock's end when that cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration after) {
  const auto now = std::chrono::steady_clock::now();
  return after >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                       : now + after;
}

// The resolution queue of one run, touched only on its strand.
struct ResolveQueue {
  std::vector<DiscoveredDevice>* results;
  std::vector<std::size_t> pending;  // in turn order
  std::set<std::string> busy;        // hosts being resolved
  const DiscoveryDeps* deps;
  const OnvifCredentials* credentials;
  const ResolveLimits* limits;
  std::optional<asio::steady_timer> changed;  // cancelled whenever a host frees up
};

// Takes the first pending result whose host is not being resolved, resolves
// it within its own budget, and so on until the queue or the time runs out.
asio::awaitable<void> resolve_worker(ResolveQueue* q) {
  for (;;) {
    if (q->pending.empty() || std::chrono::steady_clock::now() >= q->limits->deadline) co_return;
    auto it = std::find_if(q->pending.begin(), q->pending.end(),
                           [&](std::size_t i) { return !q->busy.contains((*q->results)[i].host); });
    if (it == q->pending.end()) {
      // Every host left is busy: wait for one to free up (or the deadline).
      co_await q->changed->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t index = *it;
    q->pending.erase(it);
    const std::string host = (*q->results)[index].host;
    q->busy.insert(host);
    ResolveLimits limits = *q->limits;
    limits.deadline = std::min(limits.deadline, deadline_after(q->deps->device_budget));
    asio::steady_timer cut(co_await asio::this_coro::executor);
    cut.expires_at(limits.deadline);
    using namespace asio::experimental::awaitable_operators;
    const bool own_budget = limits.deadline < q->limits->deadline;
    auto resolving = q->deps->resolve(*q->credentials, (*q->results)[index], std::move(limits));
    auto won = co_await (std::move(resolving) || cut.async_wait(asio::as_tuple(asio::use_awaitable)));
    DiscoveredDevice& d = (*q->results)[index];
    if (won.index() == 0) d = std::move(std::get<0>(won));
    if (d.outcome == DiscoveryOutcome::Found) {
      d.unresolved = own_budget ? Unresolved::DeviceBudget : Unresolved::RunDeadline;
    }
    q->busy.erase(host);
    q->changed->cancel();
  }
}

// Resolves the results at `order`, in that order of turns, with at most
// kMaxConcurrentResolutions at once and one per host; a result not resolved
// by the deadline keeps its Found outcome with the reason.
asio::awaitable<void> resolve_results(std::vector<DiscoveredDevice>& results, std::vector<std::size_t> order,
                                      const DiscoveryDeps& deps, const OnvifCredentials& credentials,
                                      const ResolveLimits& limits) {
  if (order.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  ResolveQueue q{&results, std::move(order), {}, &deps, &credentials, &limits, std::nullopt};
  q.changed.emplace(strand);
  q.changed->expires_at(limits.deadline);
  using Op = decltype(asio::co_spawn(strand, resolve_worker(&q), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(kMaxConcurrentResolutions, q.pending.size()); ++i) {
    workers.push_back(asio::co_spawn(strand, resolve_worker(&q), asio::deferred));
  }
  auto all = asio::experimental::make_parallel_group(std::move(workers));
  auto [done, errors] = co_await all.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)done;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::size_t left = 0;
  for (std::size_t i : q.pending) {
    results[i].unresolved = Unresolved::NotTried;
    ++left;
  }
  if (left > 0) {
    log::warn(kTarget, "the discovery run's deadline came before every device was resolved",
              {{"not_tried", left}});
  }
}

struct SweepPhase {
  std::vector<std::pair<address_v4, std::vector<SweepHit>>> hits;
  std::size_t hosts_left = 0;
};

// Sweeps every network at once, sharing the sweep's connection bound among
// them, so that a sweep cut by its deadline has reached into each one.
asio::awaitable<SweepPhase> sweep_networks(const DiscoveryDeps* deps,
                                           std::vector<std::pair<address_v4, address_v4>> networks,
                                           std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<address_v4, std::vector<address_v4>>> lists;
  for (const auto& [local, mask] : networks) {
    auto hosts = hosts_in_network(local, mask);
    if (auto* error = std::get_if<std::string>(&hosts)) {
      log::warn(kTarget, "skipping sweep on this interface", {{"interface", local.to_string()}, {"error", *error}});
      continue;
    }
    auto& list = std::get<std::vector<address_v4>>(hosts);
    log::info(kTarget, "sweeping", {{"interface", local.to_string()}, {"hosts", list.size()}});
    lists.emplace_back(local, std::move(list));
  }
  SweepPhase phase;
  if (lists.empty()) co_return phase;
  const std::size_t share = std::max<std::size_t>(kSweepInFlight / lists.size(), 1);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(strand, deps->sweep({}, deadline, share), asio::deferred));
  std::vector<Op> sweeps;
  for (auto& [local, list] : lists) {
    sweeps.push_back(asio::co_spawn(strand, deps->sweep(std::move(list), deadline, share), asio::deferred));
  }
  auto all = asio::experimental::make_parallel_group(std::move(sweeps));
  auto [done, errors, outcomes] = co_await all.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)done;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (outcomes[i].hosts_left > 0) {
      log::warn(kTarget, "the subnet sweep ran out of its time; not every host was tried",
                {{"interface", lists[i].first.to_string()}, {"hosts_left", outcomes[i].hosts_left}});
    }
    phase.hosts_left += outcomes[i].hosts_left;
    phase.hits.emplace_back(lists[i].first, std::move(outcomes[i].hits));
  }
  co_return phase;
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
  deps.sweep = [](std::vector<address_v4> hosts, std::chrono::steady_clock::time_point until, std::size_t at_once) {
    return sweep_hosts(std::move(hosts), until, at_once);
  };
  // Resolutions wait on the network, each on a thread of a pool of the run's
  // own (made on first use, kept while the run's deps live).
  auto pool = std::make_shared<std::optional<asio::thread_pool>>();
  deps.resolve = [pool](OnvifCredentials creds, DiscoveredDevice device, ResolveLimits limits) {
    if (!*pool) pool->emplace(kMaxConcurrentResolutions);
    return resolve_on_pool((*pool)->get_executor(), std::move(creds), std::move(device), std::move(limits));
  };
  return deps;
}

asio::awaitable<DiscoveryReport> discover_devices(DiscoveryOptions options) {
  DiscoveryDeps deps = default_discovery_deps();
  auto op = discover_devices(std::move(options), std::move(deps));
  DiscoveryReport report = co_await std::move(op);
  co_return report;
}

asio::awaitable<DiscoveryReport> discover_devices(DiscoveryOptions options, DiscoveryDeps deps) {
  DiscoveryReport report;
  std::vector<address_v4> interfaces =
      options.interface ? std::vector<address_v4>{*options.interface} : deps.interfaces();
  if (interfaces.empty()) {
    log::warn(kTarget, "no non-loopback IPv4 interface found; nothing to probe");
    co_return report;
  }

  // No responder can stretch the run past this, nor the sweep past its share.
  const auto run_deadline = deadline_after(options.timeout + deps.time_beyond_listen);
  const auto sweep_deadline =
      deadline_after(options.timeout + std::min(deps.sweep_beyond_listen, deps.time_beyond_listen));

  std::vector<std::pair<address_v4, address_v4>> probed_networks;
  std::vector<address_v4> own = interfaces;
  if (options.sweep || options.credentials) {
    for (const auto& net : deps.networks()) {
      own.push_back(net.first);
      if (std::find(interfaces.begin(), interfaces.end(), net.first) != interfaces.end()) {
        probed_networks.push_back(net);
      }
    }
  }

  const asio::ip::udp::endpoint target(asio::ip::make_address_v4(kWsDiscoveryGroup), kWsDiscoveryPort);
  auto probing = deps.probe(interfaces, target, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
  std::vector<ProbeTask::Outcome> outcomes;
  SweepPhase swept;
  if (options.sweep) {
    // The sweep does not wait for the probe's listen time to pass.
    using namespace asio::experimental::awaitable_operators;
    auto sweeping = sweep_networks(&deps, probed_networks, sweep_deadline);
    auto both = co_await (std::move(probing) && std::move(sweeping));
    outcomes = std::move(std::get<0>(both));
    swept = std::move(std::get<1>(both));
  } else {
    outcomes = co_await std::move(probing);
  }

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
    report.notes.replies_ignored += o.result.ignored;
    for (auto& m : o.result.matches) {
      if (keys.insert(probe_match_key(m.match)).second) kept.push_back({o.result.interface, std::move(m)});
    }
  }

  std::vector<DiscoveredDevice>& results = report.devices;
  std::vector<bool> self_named;  // by result: a probe result whose host sent the reply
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
    self_named.push_back(d.host == k.match.from.to_string());
    results.push_back(std::move(d));
  }

  if (options.sweep) {
    merge_sweep_hits(results, swept.hits);
    report.notes.sweep_hosts_left = swept.hosts_left;
  }

  if (options.credentials) {
    // Credentials go only to hosts on the probed (and so the swept) networks;
    // a reply's sender proves nothing, its source address costs nothing to forge.
    ResolveLimits limits{probed_networks, run_deadline, own};
    // Turns: every host's first device before any host's second; within a
    // round, devices that answered for their own address, then sweep hits,
    // then devices that some other address named.
    struct Turn {
      std::size_t round;
      int tier;
      std::size_t index;
    };
    std::vector<Turn> turns;
    std::map<std::string, std::size_t> per_host;
    for (std::size_t i = 0; i < results.size(); ++i) {
      DiscoveredDevice& d = results[i];
      if (d.xaddr && !limits.may_send_credentials(*d.xaddr)) {
        log::debug(kTarget, "not resolving a device whose address is not on a probed network",
                   {{"host", d.host}, {"xaddr", *d.xaddr}});
        d.unresolved = Unresolved::OffNetwork;
        continue;
      }
      const int tier = d.source == DiscoverySource::Sweep ? 1 : (i < self_named.size() && self_named[i] ? 0 : 2);
      turns.push_back({per_host[d.host]++, tier, i});
    }
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
      return std::tie(a.round, a.tier) < std::tie(b.round, b.tier);
    });
    std::vector<std::size_t> order;
    for (const auto& t : turns) order.push_back(t.index);
    auto resolving = resolve_results(results, std::move(order), deps, *options.credentials, limits);
    co_await std::move(resolving);
  }

  std::stable_sort(results.begin(), results.end(), compare_devices_by_address);
  co_return report;
}

#pragma GCC diagnostic pop

}  // namespace ombrix::discovery
