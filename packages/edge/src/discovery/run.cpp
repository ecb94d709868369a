#include "discovery/run.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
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
// How long a resolution may overrun the deadline of its requests before it is cut.
constexpr std::chrono::milliseconds kResolveGrace{250};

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
  struct Running {
    std::string host;
    std::chrono::steady_clock::time_point since;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  std::vector<DiscoveredDevice>* results;
  std::deque<std::size_t> to_check;  // in turn order
  std::size_t checking = 0;
  std::vector<std::size_t> pending;  // checked, in order of their answers
  std::map<std::size_t, ClockAnswer> clocks;
  std::map<std::size_t, Running> running;
  const DiscoveryDeps* deps;
  const OnvifCredentials* credentials;
  const ResolveLimits* limits;
  std::optional<asio::steady_timer> changed;  // cancelled whenever the queue changes
  std::optional<asio::steady_timer> wake;     // the budget keeper's

  bool busy(const std::string& host) const {
    return std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.second.host == host; });
  }
  bool nothing_to_come() const { return to_check.empty() && checking == 0; }
  void notify() {
    changed->cancel();
    wake->expires_at(std::chrono::steady_clock::time_point::min());
  }
};

// Asks each device the clock query, many at once, and queues it for its
// long exchange in the order the answers come: devices that answer quickly
// go first, and dead or forged addresses cost only this one wait.
asio::awaitable<void> check_worker(ResolveQueue* q) {
  while (!q->to_check.empty() && std::chrono::steady_clock::now() < q->limits->deadline) {
    const std::size_t index = q->to_check.front();
    q->to_check.pop_front();
    const DiscoveredDevice& d = (*q->results)[index];
    if (d.xaddr) {
      ++q->checking;
      auto op = q->deps->check(*d.xaddr, *q->limits);
      ClockAnswer answer = co_await std::move(op);
      --q->checking;
      // A check the deadline cut short says nothing of the device.
      if (cut_by_deadline(answer.result, q->limits->deadline)) {
        (*q->results)[index].unresolved = Unresolved::RunDeadline;
        q->notify();
        continue;
      }
      q->clocks.emplace(index, std::move(answer));
    }
    q->pending.push_back(index);
    q->notify();
  }
  q->notify();
}

// A resolution may run past this while others wait for its slot or host;
// it then stops at its next request and keeps what it answered.
asio::awaitable<void> budget_keeper(ResolveQueue* q) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    const auto now = clock::now();
    if (now >= q->limits->deadline || (q->nothing_to_come() && q->pending.empty())) co_return;
    const bool slot_wanted = q->running.size() >= kMaxConcurrentResolutions &&
                             std::any_of(q->pending.begin(), q->pending.end(),
                                         [&](std::size_t i) { return !q->busy((*q->results)[i].host); });
    auto next = q->limits->deadline;
    for (auto& entry : q->running) {
      auto& r = entry.second;  // not a structured binding: clang 14 lets no lambda capture one
      if (r.stop->load()) continue;
      const bool host_wanted = std::any_of(q->pending.begin(), q->pending.end(),
                                           [&](std::size_t i) { return (*q->results)[i].host == r.host; });
      if (!slot_wanted && !host_wanted) continue;
      const auto due = r.since + q->deps->device_budget;
      if (due <= now) {
        r.stop->store(true);
      } else {
        next = std::min(next, due);
      }
    }
    q->wake->expires_at(next);
    co_await q->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Takes the first checked result whose host is not being resolved, resolves
// it, and so on until the queue or the time runs out.
asio::awaitable<void> resolve_worker(ResolveQueue* q) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= q->limits->deadline) co_return;
    auto it = std::find_if(q->pending.begin(), q->pending.end(),
                           [&](std::size_t i) { return !q->busy((*q->results)[i].host); });
    if (it == q->pending.end()) {
      if (q->pending.empty() && q->nothing_to_come()) co_return;
      co_await q->changed->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t index = *it;
    q->pending.erase(it);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    q->running.emplace(index, ResolveQueue::Running{(*q->results)[index].host, std::chrono::steady_clock::now(), stop});
    q->notify();
    ResolveLimits limits = *q->limits;
    limits.stop = stop;
    std::optional<ClockAnswer> clock;
    if (auto c = q->clocks.find(index); c != q->clocks.end()) {
      clock = std::move(c->second);
      q->clocks.erase(c);
    }
    asio::steady_timer cut(co_await asio::this_coro::executor);
    // A resolution ends by itself at the deadline (its requests are bounded
    // by it); this cut is for one that does not.
    const auto no_deadline = std::chrono::steady_clock::time_point::max();
    cut.expires_at(q->limits->deadline == no_deadline ? no_deadline : q->limits->deadline + kResolveGrace);
    using namespace asio::experimental::awaitable_operators;
    auto resolving = q->deps->resolve(*q->credentials, (*q->results)[index], std::move(limits), std::move(clock));
    auto won = co_await (std::move(resolving) || cut.async_wait(asio::as_tuple(asio::use_awaitable)));
    DiscoveredDevice& d = (*q->results)[index];
    if (won.index() == 0) d = std::move(std::get<0>(won));
    if (d.outcome == DiscoveryOutcome::Found) {
      d.unresolved = stop->load() ? Unresolved::DeviceBudget : Unresolved::RunDeadline;
    }
    q->running.erase(index);
    q->notify();
  }
}

// Resolves the results at `order`: checks them in that order of turns, then
// resolves them in the order the checks answered (without a check: `order`),
// at most kMaxConcurrentResolutions at once and one per host; a result not
// resolved by the deadline keeps its Found outcome with the reason.
asio::awaitable<void> resolve_results(std::vector<DiscoveredDevice>& results, std::vector<std::size_t> order,
                                      const DiscoveryDeps& deps, const OnvifCredentials& credentials,
                                      const ResolveLimits& limits) {
  if (order.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  ResolveQueue q;
  q.results = &results;
  q.deps = &deps;
  q.credentials = &credentials;
  q.limits = &limits;
  if (deps.check) {
    q.to_check.assign(order.begin(), order.end());
  } else {
    q.pending = order;
  }
  q.changed.emplace(strand);
  q.changed->expires_at(limits.deadline);
  q.wake.emplace(strand);
  using Op = decltype(asio::co_spawn(strand, resolve_worker(&q), asio::deferred));
  std::vector<Op> tasks;
  for (std::size_t i = 0; i < std::min(kMaxConcurrentChecks, q.to_check.size()); ++i) {
    tasks.push_back(asio::co_spawn(strand, check_worker(&q), asio::deferred));
  }
  for (std::size_t i = 0; i < std::min(kMaxConcurrentResolutions, order.size()); ++i) {
    tasks.push_back(asio::co_spawn(strand, resolve_worker(&q), asio::deferred));
  }
  tasks.push_back(asio::co_spawn(strand, budget_keeper(&q), asio::deferred));
  auto all = asio::experimental::make_parallel_group(std::move(tasks));
  auto [done, errors] = co_await all.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)done;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::size_t left = 0;
  for (std::size_t i : q.to_check) {
    results[i].unresolved = Unresolved::NotTried;
    ++left;
  }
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

// Sweeps every network at once under the sweep's one connection bound, so
// that a sweep cut by its deadline has reached into each network.
asio::awaitable<SweepPhase> sweep_networks(const DiscoveryDeps* deps,
                                           std::vector<std::pair<address_v4, address_v4>> networks,
                                           std::chrono::steady_clock::time_point deadline) {
  std::vector<address_v4> locals;
  std::vector<std::vector<address_v4>> lists;
  for (const auto& [local, mask] : networks) {
    auto hosts = hosts_in_network(local, mask);
    if (auto* error = std::get_if<std::string>(&hosts)) {
      log::warn(kTarget, "skipping sweep on this interface", {{"interface", local.to_string()}, {"error", *error}});
      continue;
    }
    auto& list = std::get<std::vector<address_v4>>(hosts);
    log::info(kTarget, "sweeping", {{"interface", local.to_string()}, {"hosts", list.size()}});
    locals.push_back(local);
    lists.push_back(std::move(list));
  }
  SweepPhase phase;
  if (lists.empty()) co_return phase;
  auto op = deps->sweep(std::move(lists), deadline);
  std::vector<SweepOutcome> outcomes = co_await std::move(op);
  for (std::size_t i = 0; i < locals.size() && i < outcomes.size(); ++i) {
    if (outcomes[i].hosts_left > 0) {
      log::warn(kTarget, "the subnet sweep ran out of its time; not every host was tried",
                {{"interface", locals[i].to_string()}, {"hosts_left", outcomes[i].hosts_left}});
    }
    phase.hosts_left += outcomes[i].hosts_left;
    phase.hits.emplace_back(locals[i], std::move(outcomes[i].hits));
  }
  co_return phase;
}

// Each resolution has a client of its own: one client serves one transfer at a time.
std::optional<OnvifHttp> make_client() {
  try {
    return OnvifHttp{HttpClient(), kOnvifRequestTimeout};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<DiscoveredDevice> resolve_on_pool(asio::any_io_executor pool, OnvifCredentials creds,
                                                  DiscoveredDevice device, ResolveLimits limits,
                                                  std::optional<ClockAnswer> clock) {
  std::optional<OnvifHttp> client = make_client();
  if (!client) {
    if (device.xaddr) {
      OnvifError e = OnvifError::unreachable("could not create HTTP client");
      log::debug(kTarget, "resolve failed", {{"host", device.host}, {"error", e.text()}});
    }
    device.outcome = DiscoveryOutcome::Unreachable;
    co_return device;
  }
  // Named awaitables, not temporaries of the co_await expression (g++ 12).
  auto op = resolve_device(std::move(pool), std::move(*client), std::move(creds), std::move(device), std::move(limits),
                           std::move(clock));
  DiscoveredDevice resolved = co_await std::move(op);
  co_return resolved;
}

asio::awaitable<ClockAnswer> check_on_pool(asio::any_io_executor pool, std::string xaddr, ResolveLimits limits) {
  std::optional<OnvifHttp> client = make_client();
  if (!client) co_return ClockAnswer{OnvifError::unreachable("could not create HTTP client"), {}};
  auto op = ask_clock(std::move(pool), std::move(*client), std::move(xaddr), std::move(limits));
  ClockAnswer answer = co_await std::move(op);
  co_return answer;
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
  deps.sweep = [](std::vector<std::vector<address_v4>> lists, std::chrono::steady_clock::time_point until) {
    return sweep_host_lists(std::move(lists), until);
  };
  // Resolutions wait on the network, each on a thread of a pool of the run's
  // own (made on first use, kept while the run's deps live).
  auto pool = std::make_shared<std::optional<asio::thread_pool>>();
  deps.resolve = [pool](OnvifCredentials creds, DiscoveredDevice device, ResolveLimits limits,
                        std::optional<ClockAnswer> clock) {
    if (!*pool) pool->emplace(kMaxConcurrentResolutions);
    return resolve_on_pool((*pool)->get_executor(), std::move(creds), std::move(device), std::move(limits),
                           std::move(clock));
  };
  auto checks = std::make_shared<std::optional<asio::thread_pool>>();
  deps.check = [checks](std::string xaddr, ResolveLimits limits) {
    if (!*checks) checks->emplace(kMaxConcurrentChecks);
    return check_on_pool((*checks)->get_executor(), std::move(xaddr), std::move(limits));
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

  // Kept matches across interfaces: first key wins, but a host's own answer
  // beats a claim that another address made with its key, and each host that
  // answers for a key for itself is kept (one host heard on two interfaces
  // once, through the earlier).
  struct Kept {
    address_v4 interface;
    ReceivedMatch match;
    bool own;
  };
  std::vector<Kept> kept;
  std::map<std::string, std::size_t> claim_at;       // by key: a kept claim
  std::set<std::string> answered_keys;               // keys some host answered for itself
  std::set<std::pair<std::string, address_v4>> answered;  // (key, sender) of the own matches kept
  for (auto& o : outcomes) {
    if (!o.ok) {
      log::warn(kWsdTarget, "a discovery interface task failed", {{"error", o.error}});
      continue;
    }
    report.notes.replies_ignored += o.result.ignored;
    for (auto& m : o.result.matches) {
      const bool own = names_host(m.match.xaddrs, m.from.to_string());
      std::string key = probe_match_key(m.match);
      if (!own) {
        if (answered_keys.contains(key) || claim_at.contains(key)) continue;
        claim_at.emplace(std::move(key), kept.size());
        kept.push_back({o.result.interface, std::move(m), false});
        continue;
      }
      if (!answered.emplace(key, m.from).second) continue;
      answered_keys.insert(key);
      if (auto claim = claim_at.find(key); claim != claim_at.end()) {
        kept[claim->second] = {o.result.interface, std::move(m), true};
        claim_at.erase(claim);
      } else {
        kept.push_back({o.result.interface, std::move(m), true});
      }
    }
  }

  std::vector<DiscoveredDevice>& results = report.devices;
  std::vector<bool> self_named;  // by result: a probe result whose reply came from an address it names
  std::vector<std::string> senders;  // by result: that reply's source address
  std::vector<std::vector<std::string>> xaddrs;  // by result: every XAddr of its match
  std::map<std::string, std::size_t> identity_at;
  for (auto& k : kept) {
    std::optional<std::string> host = xaddr_host(k.match.match.xaddrs);
    if (!host) continue;
    const std::string from = k.match.from.to_string();
    DiscoveredDevice d;
    d.endpoint_uuid = k.match.match.address;
    // A device's own answer is the device at the address it answered from:
    // that is what makes it its own, whatever it lists before it.
    d.xaddr = k.own ? xaddr_naming(k.match.match.xaddrs, from) : first_http_xaddr(k.match.match.xaddrs);
    d.host = k.own ? from : std::move(*host);
    d.make = scope_name(k.match.match.scopes);
    d.hardware = scope_hardware(k.match.match.scopes);
    d.interface = k.interface.to_string();
    d.source = DiscoverySource::Probe;
    auto [at, fresh] = identity_at.try_emplace(device_identity(d), results.size());
    const bool shared_id = !fresh && k.own && self_named[at->second] && d.endpoint_uuid;
    if (fresh || shared_id) {
      self_named.push_back(k.own);
      senders.push_back(from);
      xaddrs.push_back(std::move(k.match.match.xaddrs));
      results.push_back(std::move(d));
    } else if (k.own && !self_named[at->second]) {
      self_named[at->second] = true;
      senders[at->second] = from;
      xaddrs[at->second] = std::move(k.match.match.xaddrs);
      results[at->second] = std::move(d);
    }
  }
  // Hosts that each answer for themselves with one endpoint address: any host
  // can copy a camera's (one Probe tells it), so neither is taken for the
  // device. Both are listed, and neither gets the credentials unasked.
  {
    std::map<std::string, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (self_named[i] && results[i].endpoint_uuid) by_id[*results[i].endpoint_uuid].push_back(i);
    }
    for (const auto& [id, group] : by_id) {
      if (group.size() < 2) continue;
      std::string hosts;
      for (std::size_t i : group) {
        hosts += (hosts.empty() ? "" : ", ") + results[i].host;
        for (std::size_t j : group) {
          if (j != i) results[i].shares_id_with.push_back(results[j].host);
        }
      }
      log::warn(kTarget, "more than one host answers for one endpoint address; none of them is resolved",
                {{"endpoint", id}, {"hosts", hosts}});
    }
  }
  // Credentials go only to hosts on the probed (and so the swept) networks;
  // a reply's sender proves nothing, its source address costs nothing to forge.
  // Requests stop a little before the run's end, so that the cut of a
  // resolution that overruns its requests still falls within it.
  const auto requests_until =
      run_deadline == std::chrono::steady_clock::time_point::max() ? run_deadline : run_deadline - kResolveGrace;
  const ResolveLimits limits{probed_networks, requests_until, own};
  if (options.credentials) {
    // A reply that did not come from an address it names may list an
    // address of another family or a name first: its first address that may
    // receive credentials serves, and is the host its stream URLs (and so the
    // credentials in them) will name. Chosen before claims about a host are
    // dropped and sweep hits merged, which go by it. A device's own answer
    // stays at its own address.
    for (std::size_t i = 0; i < results.size(); ++i) {
      DiscoveredDevice& d = results[i];
      if (self_named[i] || !d.xaddr || limits.may_send_credentials(*d.xaddr)) continue;
      for (const auto& x : xaddrs[i]) {
        if (!limits.may_send_credentials(x)) continue;
        d.xaddr = x;
        d.host = *xaddr_host({x});
        break;
      }
    }
  }
  // What others say about a host that answered for itself adds nothing.
  {
    std::set<std::string> answered;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (self_named[i]) answered.insert(senders[i]);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!self_named[i] && answered.contains(results[i].host)) continue;
      if (out != i) {
        results[out] = std::move(results[i]);
        self_named[out] = self_named[i];
        senders[out] = std::move(senders[i]);
      }
      ++out;
    }
    results.resize(out);
    self_named.resize(out);
    senders.resize(out);
  }

  if (options.sweep) {
    merge_sweep_hits(results, swept.hits);
    report.notes.sweep_hosts_left = swept.hosts_left;
  }

  if (options.credentials) {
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
      if (!d.shares_id_with.empty()) {
        d.unresolved = Unresolved::SharedId;
        continue;
      }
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
