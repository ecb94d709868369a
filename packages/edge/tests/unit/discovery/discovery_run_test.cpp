#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "discovery/run.hpp"

namespace ombrix::discovery {
namespace {

namespace asio = boost::asio;

address_v4 ip(const char* t) { return asio::ip::make_address_v4(t); }

ReceivedMatch rm(std::optional<std::string> address, std::vector<std::string> xaddrs, const char* from) {
  return {ProbeMatch{std::move(xaddrs), {"onvif://www.onvif.org/name/Cam"}, std::move(address)}, ip(from)};
}

ProbeTask::Outcome ok(const char* iface, std::vector<ReceivedMatch> matches) {
  ProbeTask::Outcome o;
  o.ok = true;
  o.result = {ip(iface), std::move(matches)};
  return o;
}

asio::awaitable<std::vector<ProbeTask::Outcome>> ready_outcomes(std::vector<ProbeTask::Outcome> o) { co_return o; }
asio::awaitable<std::vector<SweepOutcome>> ready_hits(std::vector<SweepOutcome> o) { co_return o; }
asio::awaitable<DiscoveredDevice> mark_ready_if(bool ready, DiscoveredDevice d) {
  if (ready) d.outcome = DiscoveryOutcome::Ready;
  co_return d;
}
asio::awaitable<DiscoveredDevice> mark_ready(DiscoveredDevice d) { return mark_ready_if(true, std::move(d)); }

struct Fake {
  std::vector<address_v4> interfaces;
  std::vector<ProbeTask::Outcome> outcomes;
  std::vector<std::pair<address_v4, address_v4>> networks;
  std::map<std::string, std::vector<SweepHit>> hits;  // by the first swept host
  std::vector<std::string> probed, swept, resolved;
  ResolveLimits limits;  // as the last resolution got them
  std::chrono::steady_clock::time_point sweep_until;  // as the last sweep got them
  std::size_t sweeps = 0;

  DiscoveryDeps deps() {
    DiscoveryDeps d;
    d.interfaces = [this] { return interfaces; };
    d.probe = [this](std::vector<address_v4> ifs, asio::ip::udp::endpoint, std::chrono::milliseconds) {
      for (auto a : ifs) probed.push_back(a.to_string());
      return ready_outcomes(outcomes);
    };
    d.networks = [this] { return networks; };
    d.sweep = [this](std::vector<std::vector<address_v4>> lists, std::chrono::steady_clock::time_point until) {
      std::vector<SweepOutcome> out;
      for (const auto& hosts : lists) {
        std::string key = hosts.empty() ? "" : hosts.front().to_string();
        swept.push_back(key + "+" + std::to_string(hosts.size()));
        out.push_back({hits[key], 0});
      }
      sweep_until = until;
      ++sweeps;
      return ready_hits(std::move(out));
    };
    d.resolve = [this](OnvifCredentials, DiscoveredDevice dev, ResolveLimits l, std::optional<ClockAnswer>) {
      resolved.push_back(dev.host);
      limits = std::move(l);
      return mark_ready(std::move(dev));
    };
    return d;
  }
};

DiscoveryReport run_report(DiscoveryOptions o, DiscoveryDeps deps, asio::io_context& ctx) {
  DiscoveryReport out;
  asio::co_spawn(ctx, discover_devices(std::move(o), std::move(deps)), [&](std::exception_ptr e, DiscoveryReport r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  ctx.run();
  return out;
}

std::vector<DiscoveredDevice> run(DiscoveryOptions o, Fake& f) {
  asio::io_context ctx;
  return run_report(std::move(o), f.deps(), ctx).devices;
}

std::vector<std::string> hosts(const std::vector<DiscoveredDevice>& list) {
  std::vector<std::string> h;
  for (const auto& d : list) h.push_back(d.host + "@" + d.interface.value_or("-"));
  return h;
}

const address_v4 kMask24 = ip("255.255.255.0");

TEST(DiscoveryRun, MergesProbeResultsFirstWinsAndSorts) {
  Fake f;
  f.interfaces = {ip("10.99.1.1"), ip("10.99.0.1"), ip("10.99.2.1")};
  ProbeTask::Outcome failed;
  failed.error = "boom";
  f.outcomes = {
      ok("10.99.1.1", {rm("urn:a", {"http://10.99.0.9/d"}, "10.99.0.9"),         // also seen on the next interface
                       rm("urn:b", {"rtsp://10.99.1.5/x"}, "10.99.1.5"),         // no HTTP XAddr: dropped
                       rm("urn:c", {"http://10.99.1.7/d"}, "10.99.1.7")}),
      ok("10.99.0.1", {rm("urn:a", {"http://10.99.0.9/d"}, "10.99.0.9"),
                       rm("urn:c2", {"http://:80/d", "http://10.99.0.3/d"}, "10.99.0.3"),  // first HTTP host empty
                       rm(std::nullopt, {"http://cam.local/d"}, "10.99.0.4")}),
      failed,
  };
  log::ScopedCapture cap;
  auto list = run({}, f);
  EXPECT_EQ(hosts(list), (std::vector<std::string>{"10.99.0.9@10.99.1.1", "10.99.1.7@10.99.1.1", "cam.local@10.99.0.1"}));
  EXPECT_EQ(list[0].make, "Cam");
  EXPECT_EQ(list[0].xaddr, "http://10.99.0.9/d");
  EXPECT_EQ(list[2].endpoint_uuid, std::nullopt);
  auto warns = cap.find("a discovery interface task failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "ombrix::discovery::wsdiscovery");
  EXPECT_TRUE(f.resolved.empty());
}

// A second reply with one endpoint address, about another host but not from
// it, adds nothing (two hosts each answering for themselves are both listed).
TEST(DiscoveryRun, SameIdentityDifferentHostKeepsTheFirst) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  f.outcomes = {ok("10.99.0.1", {rm("urn:a", {"http://10.99.0.9/d"}, "10.99.0.9"),
                                 rm("urn:a", {"http://10.99.0.8/other"}, "10.99.0.7")})};
  // One key per match (the address), so the second is dropped already as a key.
  EXPECT_EQ(hosts(run({}, f)), (std::vector<std::string>{"10.99.0.9@10.99.0.1"}));
}

TEST(DiscoveryRun, SweepsOnlyProbedNetworksAndMergesHits) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  f.outcomes = {ok("10.99.0.1", {rm("urn:a", {"http://10.99.0.9/d"}, "10.99.0.9")})};
  f.networks = {{ip("10.99.0.1"), kMask24},
                {ip("10.99.5.1"), kMask24},                  // not probed: never swept
                {ip("10.99.0.1"), ip("255.255.255.255")},    // a /32 is swept with no hosts
                {ip("10.99.0.1"), ip("255.0.255.0")},        // refused with a WARN
                {ip("10.99.0.1"), kMask24}};                 // listed twice: swept twice
  f.hits["10.99.0.2"] = {{{80}, ip("10.99.0.9")}, {{554}, ip("10.99.0.3")}};
  DiscoveryOptions o;
  o.sweep = true;
  log::ScopedCapture cap;
  auto list = run(o, f);
  EXPECT_EQ(f.swept, (std::vector<std::string>{"10.99.0.2+253", "+0", "10.99.0.2+253"}));
  EXPECT_EQ(hosts(list), (std::vector<std::string>{"10.99.0.3@10.99.0.1", "10.99.0.9@10.99.0.1"}));
  EXPECT_EQ(list[0].source, DiscoverySource::Sweep);
  EXPECT_EQ(list[0].xaddr, std::nullopt);
  EXPECT_EQ(cap.find("skipping sweep on this interface").size(), 1u);
  EXPECT_EQ(cap.find("sweeping").size(), 3u);
}

TEST(DiscoveryRun, CredentialsFollowOnlyTrustedProbeHosts) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  f.outcomes = {ok("10.99.0.1", {rm("urn:a", {"http://10.99.0.9/d"}, "10.99.0.9"),     // on the probed network
                                 rm("urn:b", {"http://10.77.0.5/d"}, "10.77.0.5"),     // its own sender: forgeable
                                 rm("urn:c", {"http://10.66.0.1/d"}, "10.99.0.7"),     // points elsewhere
                                 rm("urn:d", {"http://cam.local/d"}, "10.99.0.8")})};  // a name
  f.networks = {{ip("10.99.0.1"), kMask24}, {ip("10.77.0.1"), kMask24}};  // the second one is not probed
  DiscoveryOptions o;
  o.credentials = OnvifCredentials{"admin", "pw"};
  log::ScopedCapture cap;
  auto list = run(o, f);
  EXPECT_EQ(f.resolved, (std::vector<std::string>{"10.99.0.9"}));
  for (const auto& d : list) {
    EXPECT_EQ(d.outcome, d.host == "10.99.0.9" ? DiscoveryOutcome::Ready : DiscoveryOutcome::Found) << d.host;
    EXPECT_EQ(d.unresolved, d.host == "10.99.0.9" ? std::nullopt : std::optional(Unresolved::OffNetwork)) << d.host;
  }
  EXPECT_EQ(cap.find("not resolving a device whose address is not on a probed network").size(), 3u);
  // The resolution is told the probed networks only, for the services a device names.
  EXPECT_EQ(f.limits.networks, (std::vector<std::pair<address_v4, address_v4>>{{ip("10.99.0.1"), kMask24}}));
}

// No listen time, credentials: the deadline is the run's time beyond it.
DiscoveryOptions resolving_at_once() {
  DiscoveryOptions o;
  o.timeout = std::chrono::seconds(0);
  o.credentials = OnvifCredentials{"admin", "pw"};
  return o;
}

// Resolutions that take 50 ms each, counting how many run at once; the
// devices named in `hang` finish only when the run stops them (`stops`
// false: not even then).
struct SlowResolver {
  asio::io_context& ctx;
  std::set<std::string> hang;
  bool stops = true;
  int running = 0, most = 0;

  asio::awaitable<DiscoveredDevice> resolve(DiscoveredDevice d, ResolveLimits limits = {}) {
    ++running;
    most = std::max(most, running);
    asio::steady_timer t(ctx);
    boost::system::error_code ec;
    if (!hang.contains(d.host)) {
      t.expires_after(std::chrono::milliseconds(50));
      std::tie(ec) = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) d.outcome = DiscoveryOutcome::Ready;
    } else {
      // Its next request would see the stop.
      while (!ec && !(stops && limits.stop && limits.stop->load())) {
        t.expires_after(std::chrono::milliseconds(5));
        std::tie(ec) = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    --running;
    co_return d;
  }
};

TEST(DiscoveryRun, ResolvesEightAtOnceAndStopsAtTheDeadline) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  std::vector<ReceivedMatch> matches;
  for (int i = 10; i < 30; ++i) {
    std::string host = "10.99.0." + std::to_string(i);
    matches.push_back(rm("urn:" + host, {"http://" + host + "/d"}, host.c_str()));
  }
  f.outcomes = {ok("10.99.0.1", matches)};
  f.networks = {{ip("10.99.0.1"), kMask24}};
  asio::io_context ctx;
  SlowResolver slow{ctx, {"10.99.0.10", "10.99.0.11"}};
  slow.stops = false;
  DiscoveryDeps deps = f.deps();
  deps.resolve = [&](OnvifCredentials, DiscoveredDevice d, ResolveLimits, std::optional<ClockAnswer>) {
    return slow.resolve(std::move(d));
  };
  // Requests end 250 ms before the run does: 750 ms for 150 ms of resolutions,
  // however slow the build.
  deps.time_beyond_listen = std::chrono::milliseconds(1000);
  const DiscoveryOptions o = resolving_at_once();  // the deadline: 1 s from the start
  const auto start = std::chrono::steady_clock::now();
  std::vector<DiscoveredDevice> list = run_report(o, std::move(deps), ctx).devices;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow.most, 8);
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(list.size(), 20u);
  for (const auto& d : list) {
    const bool hung = d.host == "10.99.0.10" || d.host == "10.99.0.11";
    EXPECT_EQ(d.outcome, hung ? DiscoveryOutcome::Found : DiscoveryOutcome::Ready) << d.host;
    EXPECT_EQ(d.unresolved, hung ? std::optional(Unresolved::RunDeadline) : std::nullopt) << d.host;
  }
}

// `slow`'s resolution, with `running` counted down at its end (or cancellation).
asio::awaitable<DiscoveredDevice> counted(int& running, SlowResolver& slow, DiscoveredDevice d, ResolveLimits limits) {
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{running};
  DiscoveredDevice r = co_await slow.resolve(std::move(d), std::move(limits));
  co_return r;
}

// One host answering first with eight devices of its own that never finish
// resolving, and two honest cameras on two networks behind it.
TEST(DiscoveryRun, EveryHostGetsATurnBeforeAnyHostASecondAndOneAtATime) {
  Fake f;
  f.interfaces = {ip("10.99.0.1"), ip("10.99.1.1")};
  std::vector<ReceivedMatch> first;
  for (int i = 0; i < 8; ++i) {
    first.push_back(rm("urn:slow" + std::to_string(i), {"http://10.99.0.66:" + std::to_string(9000 + i) + "/d"},
                       "10.99.0.66"));
  }
  first.push_back(rm("urn:named", {"http://10.99.0.50/d"}, "10.99.0.66"));  // named by another address
  first.push_back(rm("urn:a", {"http://10.99.0.2/d"}, "10.99.0.2"));
  f.outcomes = {ok("10.99.0.1", first), ok("10.99.1.1", {rm("urn:b", {"http://10.99.1.2/d"}, "10.99.1.2")})};
  f.networks = {{ip("10.99.0.1"), kMask24}, {ip("10.99.1.1"), kMask24}};
  asio::io_context ctx;
  SlowResolver slow{ctx, {"10.99.0.66"}};
  std::map<std::string, int> running;
  int most_per_host = 0;
  std::vector<std::string> started;
  DiscoveryDeps deps = f.deps();
  deps.resolve = [&](OnvifCredentials, DiscoveredDevice d, ResolveLimits l, std::optional<ClockAnswer>) {
    started.push_back(d.host);
    int& count = running[d.host];
    most_per_host = std::max(most_per_host, ++count);
    return counted(count, slow, std::move(d), std::move(l));
  };
  deps.time_beyond_listen = std::chrono::milliseconds(700);
  deps.device_budget = std::chrono::milliseconds(200);
  const DiscoveryOptions o = resolving_at_once();
  std::vector<DiscoveredDevice> list = run_report(o, std::move(deps), ctx).devices;

  ASSERT_GE(started.size(), 4u);
  // First round: each host once, devices answering for their own address first.
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 4),
            (std::vector<std::string>{"10.99.0.66", "10.99.0.2", "10.99.1.2", "10.99.0.50"}));
  EXPECT_EQ(most_per_host, 1);
  std::map<Unresolved, int> why;
  for (const auto& d : list) {
    if (d.host != "10.99.0.66") {
      EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready) << d.host;
      continue;
    }
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Found);
    ASSERT_TRUE(d.unresolved.has_value());
    ++why[*d.unresolved];
  }
  // 700 ms at 200 ms a turn: three cut by their own budget and one by the
  // run's deadline, the other four never reached. On a loaded machine the
  // honest cameras' turns take longer and fewer slow turns start; one cut by
  // its budget still shows that no device holds its slot to the deadline.
  EXPECT_GE(why[Unresolved::DeviceBudget], 1);
  EXPECT_LE(why[Unresolved::RunDeadline], 1);
  EXPECT_GE(why[Unresolved::NotTried], 4);
  EXPECT_EQ(why[Unresolved::DeviceBudget] + why[Unresolved::RunDeadline] + why[Unresolved::NotTried], 8);
}

// One neighbour names the camera sixteen times and once under its endpoint
// address; the camera's own answer, on the second interface, holds.
TEST(DiscoveryRun, WhatOthersSayAboutAHostThatAnsweredAddsNothing) {
  Fake f;
  f.interfaces = {ip("10.99.1.1"), ip("10.99.0.1")};
  std::vector<ReceivedMatch> claims;
  for (int port = 81; port <= 96; ++port) {
    claims.push_back(rm("urn:claim" + std::to_string(port), {"http://10.99.1.10:" + std::to_string(port) + "/d"},
                        "10.99.1.30"));
  }
  claims.push_back(rm("urn:camera", {"http://10.99.1.66/d"}, "10.99.1.31"));
  claims.push_back(rm("urn:other", {"http://10.99.1.20/d"}, "10.99.1.30"));  // nobody answered for .20
  f.outcomes = {ok("10.99.1.1", claims), ok("10.99.0.1", {rm("urn:camera", {"http://10.99.1.10:8080/d"}, "10.99.1.10")})};
  auto list = run({}, f);
  EXPECT_EQ(hosts(list), (std::vector<std::string>{"10.99.1.10@10.99.0.1", "10.99.1.20@10.99.1.1"}));
  EXPECT_EQ(list[0].xaddr, "http://10.99.1.10:8080/d");
}

// A device listing an IPv6 literal or a name first is resolved through its
// first address that may receive credentials, which its URLs then name.
TEST(DiscoveryRun, TheFirstXAddrThatMayReceiveCredentialsServes) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  f.networks = {{ip("10.99.0.1"), kMask24}};
  f.outcomes = {ok("10.99.0.1", {rm("urn:a", {"http://[fe80::2]/d", "http://10.99.0.2:8080/d"}, "10.99.0.2"),
                                 rm("urn:b", {"http://cam.local/d", "http://10.77.0.3/d", "http://10.99.0.3/d"},
                                    "10.99.0.3")})};
  DiscoveryOptions o;
  o.credentials = OnvifCredentials{"admin", "pw"};
  auto list = run(o, f);
  EXPECT_EQ(f.resolved, (std::vector<std::string>{"10.99.0.2", "10.99.0.3"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].xaddr, "http://10.99.0.2:8080/d");
  EXPECT_EQ(list[1].xaddr, "http://10.99.0.3/d");
  for (const auto& d : list) EXPECT_EQ(d.outcome, DiscoveryOutcome::Ready) << d.host;
}

// A reply is the device's own by the XAddr that names its sender, and that
// XAddr is where it is listed and resolved. A neighbour answering for itself
// with the camera's endpoint address, the camera's XAddr first, is listed
// beside the camera; neither is resolved, and the run says why.
TEST(DiscoveryRun, AnOwnAnswerIsTheDeviceAtItsSenderAndACopiedEndpointResolvesNeither) {
  Fake f;
  f.interfaces = {ip("10.99.1.1"), ip("10.99.0.1")};
  f.networks = {{ip("10.99.1.1"), kMask24}, {ip("10.99.0.1"), kMask24}};
  const auto neighbour = rm("urn:camera", {"http://10.99.1.10:8080/d", "http://10.99.1.30/d"}, "10.99.1.30");
  f.outcomes = {ok("10.99.1.1", {neighbour, rm("urn:camera", {"http://10.99.1.10:8080/d"}, "10.99.1.10"),
                                 rm("urn:x", {"http://10.99.1.10:8080/d", "http://10.99.1.40:8080/d"}, "10.99.1.40")}),
                ok("10.99.0.1", {neighbour})};  // heard again through the second interface
  for (bool credentials : {false, true}) {
    f.resolved.clear();
    DiscoveryOptions o;
    if (credentials) o.credentials = OnvifCredentials{"admin", "pw"};
    log::ScopedCapture cap;
    auto list = run(o, f);
    EXPECT_EQ(hosts(list), (std::vector<std::string>{"10.99.1.10@10.99.1.1", "10.99.1.30@10.99.1.1",
                                                     "10.99.1.40@10.99.1.1"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].xaddr, "http://10.99.1.10:8080/d");
    EXPECT_EQ(list[1].xaddr, "http://10.99.1.30/d");
    EXPECT_EQ(list[2].xaddr, "http://10.99.1.40:8080/d");
    EXPECT_EQ(list[0].shares_id_with, (std::vector<std::string>{"10.99.1.30"}));
    EXPECT_EQ(list[1].shares_id_with, (std::vector<std::string>{"10.99.1.10"}));
    EXPECT_TRUE(list[2].shares_id_with.empty());
    for (int i : {0, 1}) {
      EXPECT_EQ(list[i].outcome, DiscoveryOutcome::Found);
      EXPECT_EQ(list[i].unresolved, credentials ? std::optional(Unresolved::SharedId) : std::nullopt);
    }
    EXPECT_EQ(f.resolved, credentials ? std::vector<std::string>{"10.99.1.40"} : std::vector<std::string>{});
    auto warned = cap.find("more than one host answers for one endpoint address; none of them is resolved");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "ombrix::discovery");
  }
}

asio::awaitable<ClockAnswer> clock_after(asio::io_context& ctx, std::chrono::milliseconds after, bool answers) {
  asio::steady_timer t(ctx, after);
  co_await t.async_wait(asio::use_awaitable);
  if (!answers) co_return ClockAnswer{OnvifError::unreachable("no route to host"), {}};
  co_return ClockAnswer{OnvifResult(std::string("<clock/>")), std::chrono::system_clock::now()};
}

// Every device is checked at once; the long exchanges go to those that
// answered, fastest first, and a device alone keeps its turn past its budget.
TEST(DiscoveryRun, DevicesThatAnswerTheCheckFastestGoFirstAndTheDeadCostOneWait) {
  Fake f;
  f.interfaces = {ip("10.99.0.1")};
  f.networks = {{ip("10.99.0.1"), kMask24}};
  std::vector<ReceivedMatch> matches;
  std::map<std::string, std::pair<int, bool>> check;  // host: answer after ms, answers
  // Slow devices of their own address, answering after 400 ms: the quick two are
  // checked only once the first 120 checks (100 ms) are done, and a loaded
  // sanitizer build must not bring them past the slow ones.
  for (int i = 10; i < 40; ++i) {
    const std::string host = "10.99.0." + std::to_string(i);
    matches.push_back(rm("urn:" + host, {"http://" + host + "/d"}, host.c_str()));
    check[host] = {400, true};
  }
  for (int i = 100; i < 300; ++i) {  // forged, each naming its own unused address
    const std::string host = "10.99.0." + std::to_string(i % 150 + 100);
    if (check.contains(host)) continue;
    matches.push_back(rm("urn:" + host, {"http://" + host + "/d"}, host.c_str()));
    check[host] = {100, false};
  }
  matches.push_back(rm("urn:honest", {"http://10.99.0.2/d"}, "10.99.0.2"));
  check["10.99.0.2"] = {20, true};
  matches.push_back(rm("urn:alone", {"http://10.99.0.3/d"}, "10.99.0.3"));
  check["10.99.0.3"] = {10, true};
  f.outcomes = {ok("10.99.0.1", matches)};
  asio::io_context ctx;
  SlowResolver slow{ctx, {"10.99.0.3"}};
  int checking = 0, most_checking = 0;
  std::vector<std::string> started;
  DiscoveryDeps deps = f.deps();
  deps.check = [&](std::string xaddr, ResolveLimits) {
    const std::string host = *xaddr_host({xaddr});
    most_checking = std::max(most_checking, ++checking);
    auto [after, answers] = check.at(host);
    return [](int& n, asio::awaitable<ClockAnswer> op) -> asio::awaitable<ClockAnswer> {
      ClockAnswer a = co_await std::move(op);
      --n;
      co_return a;
    }(checking, clock_after(ctx, std::chrono::milliseconds(after), answers));
  };
  deps.resolve = [&](OnvifCredentials, DiscoveredDevice d, ResolveLimits l, std::optional<ClockAnswer> c) {
    EXPECT_TRUE(c.has_value());
    if (c && !c->result.ok()) {
      d.outcome = DiscoveryOutcome::Unreachable;  // as the resolver does: nothing more is sent
      return mark_ready_if(false, std::move(d));
    }
    started.push_back(d.host);
    return slow.resolve(std::move(d), std::move(l));
  };
  deps.device_budget = std::chrono::milliseconds(100);
  deps.time_beyond_listen = std::chrono::milliseconds(1500);
  const DiscoveryOptions o = resolving_at_once();
  std::vector<DiscoveredDevice> list = run_report(o, std::move(deps), ctx).devices;

  EXPECT_EQ(most_checking, static_cast<int>(kMaxConcurrentChecks));
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 2),
            (std::vector<std::string>{"10.99.0.3", "10.99.0.2"}));
  std::map<DiscoveryOutcome, int> outcomes;
  for (const auto& d : list) ++outcomes[d.outcome];
  EXPECT_EQ(outcomes[DiscoveryOutcome::Ready], 31);        // the honest and the slow devices
  EXPECT_EQ(outcomes[DiscoveryOutcome::Unreachable], 150);  // the forged ones, without a long exchange
  // It held its slot while thirty devices waited for one: given up after its budget.
  const auto holder = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.host == "10.99.0.3"; });
  ASSERT_NE(holder, list.end());
  EXPECT_EQ(holder->unresolved, Unresolved::DeviceBudget);

  // Alone, the same device keeps its turn until the deadline.
  Fake g;
  g.interfaces = f.interfaces;
  g.networks = f.networks;
  g.outcomes = {ok("10.99.0.1", {rm("urn:alone", {"http://10.99.0.3/d"}, "10.99.0.3"),
                                 rm("urn:honest", {"http://10.99.0.2/d"}, "10.99.0.2")})};
  asio::io_context ctx2;
  SlowResolver hold{ctx2, {"10.99.0.3"}};
  DiscoveryDeps alone = g.deps();
  alone.resolve = [&](OnvifCredentials, DiscoveredDevice d, ResolveLimits l, std::optional<ClockAnswer>) {
    return hold.resolve(std::move(d), std::move(l));
  };
  alone.device_budget = std::chrono::milliseconds(100);
  alone.time_beyond_listen = std::chrono::milliseconds(400);
  list = run_report(o, std::move(alone), ctx2).devices;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].outcome, DiscoveryOutcome::Ready);
  EXPECT_EQ(list[1].unresolved, Unresolved::RunDeadline);
}

asio::awaitable<std::vector<SweepOutcome>> with_hosts_left(asio::awaitable<std::vector<SweepOutcome>> op,
                                                           std::size_t left) {
  std::vector<SweepOutcome> out = co_await std::move(op);
  for (auto& o : out) o.hosts_left = left;
  co_return out;
}

asio::awaitable<std::vector<ProbeTask::Outcome>> late_outcomes(std::vector<ProbeTask::Outcome> o,
                                                               std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  co_return o;
}

TEST(DiscoveryRun, TheSweepRunsWhileTheProbeListensWithinItsShare) {
  Fake f;
  f.interfaces = {ip("10.99.0.1"), ip("10.99.1.1")};
  f.outcomes = {ok("10.99.0.1", {}), ok("10.99.1.1", {})};
  f.networks = {{ip("10.99.0.1"), kMask24}, {ip("10.99.1.1"), kMask24}};
  f.hits["10.99.1.2"] = {{{80}, ip("10.99.1.7")}};
  DiscoveryDeps deps = f.deps();
  deps.probe = [&](std::vector<address_v4>, asio::ip::udp::endpoint, std::chrono::milliseconds) {
    return late_outcomes(f.outcomes, std::chrono::milliseconds(300));
  };
  std::optional<std::chrono::steady_clock::time_point> first_sweep;
  auto inner = deps.sweep;
  deps.sweep = [&](std::vector<std::vector<address_v4>> lists, std::chrono::steady_clock::time_point until) {
    if (!first_sweep) first_sweep = std::chrono::steady_clock::now();
    return with_hosts_left(inner(std::move(lists), until), 5);  // as if its time had run out
  };
  DiscoveryOptions o;
  o.timeout = std::chrono::seconds(1);
  o.sweep = true;
  asio::io_context ctx;
  const auto start = std::chrono::steady_clock::now();
  DiscoveryReport report = run_report(o, std::move(deps), ctx);
  ASSERT_TRUE(first_sweep);
  EXPECT_LT(*first_sweep - start, std::chrono::milliseconds(250)) << "the sweep waited for the probe";
  // The listen time plus the sweep's share, and both networks in one sweep under its one bound.
  EXPECT_GE(f.sweep_until - start, std::chrono::seconds(1) + kSweepTimeBeyondListen);
  EXPECT_LE(f.sweep_until - start, std::chrono::seconds(1) + kSweepTimeBeyondListen + std::chrono::milliseconds(100));
  EXPECT_EQ(f.sweeps, 1u);
  EXPECT_EQ(f.swept, (std::vector<std::string>{"10.99.0.2+253", "10.99.1.2+253"}));
  EXPECT_EQ(hosts(report.devices), (std::vector<std::string>{"10.99.1.7@10.99.1.1"}));
  EXPECT_EQ(report.notes.sweep_hosts_left, 10u);
}

TEST(DiscoveryRun, NoInterfaceMeansNothingAtAllAndInterfaceOptionIsUsedAsIs) {
  Fake f;
  DiscoveryOptions o;
  o.sweep = true;
  o.credentials = OnvifCredentials{"u", "p"};
  log::ScopedCapture cap;
  EXPECT_TRUE(run(o, f).empty());
  EXPECT_TRUE(f.probed.empty());
  EXPECT_EQ(cap.find("no non-loopback IPv4 interface found; nothing to probe").size(), 1u);

  Fake g;
  g.outcomes = {ok("10.99.3.1", {})};
  g.networks = {{ip("10.99.0.1"), kMask24}};  // the option's address is not enumerated: not swept
  DiscoveryOptions with;
  with.interface = ip("10.99.3.1");
  with.sweep = true;
  EXPECT_TRUE(run(with, g).empty());
  EXPECT_EQ(g.probed, (std::vector<std::string>{"10.99.3.1"}));
  EXPECT_TRUE(g.swept.empty());
  EXPECT_EQ(clamp_listen_seconds(UINT64_MAX), kMaxListen);
  EXPECT_EQ(clamp_listen_seconds(5), std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrix::discovery
