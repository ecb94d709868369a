// The probe, the sweep and ONVIF resolution against fake cameras, with the
// agent side on a thread moved into a namespace of its own (see netns.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "discovery/resolve.hpp"
#include "discovery/sweep.hpp"
#include "discovery/wsdiscovery.hpp"
#include "support/netns.hpp"

namespace ombrix::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using namespace std::chrono;
using nlohmann::json;

// make_address_v4 throws on text that is not a dotted IPv4 address, so a typo in a test address
// fails the test at once.
address_v4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// cli: c0 10.99.0.1/24, c1 10.99.1.1/24.
// cam: m0 10.99.0.2/24 (+ .3 .4 .5), m1 10.99.1.2/24.
struct Topology {
  testing::Netns cli{"cli"};
  testing::Netns cam{"cam"};
  // Both namespaces are constructed before this body runs, because members are initialised before
  // it. Each veth pair is its own /24. The three extra m0 addresses give the fake hosts at .3, .4
  // and .5 on net 0 something to bind to.
  Topology() {
    testing::link_veth(cli, "c0", "10.99.0.1/24", cam, "m0", "10.99.0.2/24");
    testing::link_veth(cli, "c1", "10.99.1.1/24", cam, "m1", "10.99.1.2/24");
    for (const char* extra : {"10.99.0.3/24", "10.99.0.4/24", "10.99.0.5/24"}) cam.ip({"addr", "add", extra, "dev", "m0"});
  }
};

// The 120 s skew is what the resolution test later reads back as a clock offset of 119 to 121 s.
json camera_a() {  // net 0, clock 2 minutes ahead
  return {{"wsd", {{"addresses", {"10.99.0.2"}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000001"}}},
          {"onvif", {{{"address", "10.99.0.2"}, {"port", 8080}}}},
          {"tcp", {{{"address", "10.99.0.2"}, {"port", 554}}}},
          {"skew_s", 120}};
}

// With media2 off, resolution has to use Media1. auth_failure "fault" makes a wrong password come
// back as a SOAP fault, which must still map to AuthFailed.
json camera_b() {  // net 1, answers twice with garbage in front, Media1 only, faults on bad auth
  return {{"wsd",
           {{"addresses", {"10.99.1.2"}},
            {"uuid", "urn:uuid:bbbbbbbb-0000-4000-8000-000000000002"},
            {"name", "Door"},
            {"hardware", "Z9"},
            {"duplicate", true},
            {"garbage", true}}},
          {"onvif", {{{"address", "10.99.1.2"}, {"port", 8080}}}},
          {"media2", false},
          {"auth_failure", "fault"}};
}

// There is no wsd section, so this camera never answers a Probe and can only be found by the sweep
// on port 80.
json camera_c() {  // ignores multicast; device service on port 80
  return {{"onvif", {{{"address", "10.99.0.3"}, {"port", 80}}}}};
}

// These hosts give the sweep its port-only hits: .4 with {80, 8000} and .5 with {2020}. The HTML
// reply on .4:80 is what resolution must class as NotOnvif.
json other_hosts() {  // .4: HTML on 80 and something on 8000; .5: only 2020
  return {{"html", {{{"address", "10.99.0.4"}, {"port", 80}}}},
          {"tcp", {{{"address", "10.99.0.4"}, {"port", 8000}}, {{"address", "10.99.0.5"}, {"port", 2020}}}}};
}

template <typename T>
T run_here(asio::io_context& ctx, asio::awaitable<T> work) {
  // out is filled even when the coroutine fails, so T must be default-constructible. failure is
  // checked before *out is read.
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    out = std::move(v);
  });
  // run() returns only when no work is left. restart() lets the same context be run again
  // afterwards.
  ctx.run();
  ctx.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// All probes start at once on the WS-Discovery multicast group. They are joined in task order, so
// the results come back in interface order whichever probe finishes first; the test checks
// found[0] against 10.99.0.1.
asio::awaitable<std::vector<InterfaceProbe>> probe_all(std::vector<address_v4> interfaces, milliseconds listen) {
  auto ex = co_await asio::this_coro::executor;
  auto tasks = spawn_interface_probes(ex, interfaces, udp::endpoint(ip("239.255.255.250"), 3702), listen);
  std::vector<InterfaceProbe> out;
  for (auto& t : tasks) out.push_back(co_await t.join());
  co_return out;
}

TEST(DiscoveryNetns, MulticastProbeFindsTheCamerasOfEachProbedInterface) {
  OMBRIX_REQUIRE_NETNS();
  Topology net;
  testing::FakeCamera a(net.cam, camera_a()), b(net.cam, camera_b()), c(net.cam, camera_c());

  std::vector<InterfaceProbe> found;
  {
    // Sockets opened on this thread bind inside cli only while inside lives. The block ends before
    // the asserts so the thread returns to its own namespace.
    testing::InNetns inside(net.cli);
    asio::io_context ctx;
    found = run_here(ctx, probe_all({ip("10.99.0.1"), ip("10.99.1.1")}, milliseconds(1200)));
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].interface, ip("10.99.0.1"));
  ASSERT_EQ(found[0].matches.size(), 1u);
  EXPECT_EQ(found[0].matches[0].from, ip("10.99.0.2"));
  EXPECT_EQ(found[0].matches[0].match.address, "urn:uuid:aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(found[0].matches[0].match.xaddrs, std::vector<std::string>{"http://10.99.0.2:8080/onvif/device_service"});
  EXPECT_EQ(scope_name(found[0].matches[0].match.scopes), "Acme Cam");
  // Camera B answered three Probes twice each, after a garbage datagram.
  ASSERT_EQ(found[1].matches.size(), 1u);
  EXPECT_EQ(found[1].matches[0].from, ip("10.99.1.2"));
  EXPECT_EQ(found[1].matches[0].match.xaddrs, std::vector<std::string>{"http://10.99.1.2:8080/onvif/device_service"});
  // Three Probes reached each camera that listens; camera C never saw one.
  auto probes = [](const testing::FakeCamera& cam) {
    auto r = cam.requests();
    return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.ends_with(" probe"); });
  };
  // A 1200 ms listen produces three Probes. This agrees with the unicast test below, where 1300 ms
  // also gives three.
  EXPECT_EQ(probes(a), 3);
  EXPECT_EQ(probes(b), 3);
  EXPECT_EQ(probes(c), 0);
}

TEST(DiscoveryNetns, SweepFindsHostsByPortWithinTheAttemptBound) {
  OMBRIX_REQUIRE_NETNS();
  Topology net;
  testing::FakeCamera a(net.cam, camera_a()), c(net.cam, camera_c()), others(net.cam, other_hosts());

  // 40 hosts: 160 attempts, two rounds of 128 at most, the empty addresses
  // timing out after 300 ms each.
  std::vector<address_v4> hosts;
  for (unsigned h = 2; h < 42; ++h) hosts.push_back(address_v4((10u << 24) | (99u << 16) | h));
  std::vector<SweepHit> hits;
  log::ScopedCapture cap;
  auto start = steady_clock::now();
  {
    testing::InNetns inside(net.cli);
    asio::io_context ctx;
    hits = run_here(ctx, sweep_hosts(hosts)).hits;
  }
  auto took = steady_clock::now() - start;
  const std::vector<SweepHit> want = {
      {{554}, ip("10.99.0.2")}, {{80}, ip("10.99.0.3")}, {{80, 8000}, ip("10.99.0.4")}, {{2020}, ip("10.99.0.5")}};
  EXPECT_EQ(hits, want);
  // The lower bound shows that two rounds of 300 ms timeouts ran, rather than one. The upper bound
  // shows the attempts ran concurrently, not one by one.
  EXPECT_GE(took, milliseconds(550));
  EXPECT_LT(took, milliseconds(1500));
  auto done = cap.find("subnet sweep complete");
  ASSERT_EQ(done.size(), 1u);
  // Field 0 is the number of hosts swept and field 2 the number of hits; field 1 is not checked
  // here.
  EXPECT_EQ(done[0].fields[0].value, "40");
  EXPECT_EQ(done[0].fields[2].value, "4");
  // hits[2] is .4 with ports 80 and 8000. The URL is built on port 80 and leaves the port out.
  EXPECT_EQ(device_service_url(hits[2]), "http://10.99.0.4/onvif/device_service");
}

OnvifTransport http_transport(const OnvifHttp& client) {
  // client is captured by reference, so the transport must not outlive it. Below, client is
  // declared first in the same block.
  return [&client](const std::string& xaddr, const std::string& action, std::string envelope) {
    return onvif_request_blocking(client, xaddr, action, std::move(envelope));
  };
}

// Only host, xaddr and source are set. Every other field keeps its default, so resolution starts
// from an unresolved device.
DiscoveredDevice device(const std::string& host, const std::string& xaddr, DiscoverySource source) {
  DiscoveredDevice d;
  d.host = host;
  d.xaddr = xaddr;
  d.source = source;
  return d;
}

TEST(DiscoveryNetns, ResolutionOverHttpWithDigestAndClockChecks) {
  OMBRIX_REQUIRE_NETNS();
  Topology net;
  testing::FakeCamera a(net.cam, camera_a()), b(net.cam, camera_b()), c(net.cam, camera_c()),
      others(net.cam, other_hosts());
  const OnvifCredentials right{"admin", "secret"}, wrong{"admin", "guess"};
  const std::string xa = "http://10.99.0.2:8080/onvif/device_service";
  const std::string xb = "http://10.99.1.2:8080/onvif/device_service";

  std::map<std::string, DiscoveredDevice> got;
  {
    testing::InNetns inside(net.cli);
    OnvifHttp client{HttpClient(), kOnvifRequestTimeout};
    auto transport = http_transport(client);
    // These are the two client networks as address and netmask pairs. Every device resolved here
    // lies inside one of them.
    const ResolveLimits limits{{{ip("10.99.0.1"), ip("255.255.255.0")}, {ip("10.99.1.1"), ip("255.255.255.0")}}};
    // d is a copy that resolution fills in place. It is then stored under name, which operator[]
    // creates on first use.
    auto resolve = [&](const std::string& name, DiscoveredDevice d, const OnvifCredentials& creds) {
      resolve_device_with(transport, creds, d, limits);
      got[name] = d;
    };
    // The order matters for want_a. "a" makes five requests; "a wrong" then makes a clock query
    // and one GetServices with a bad digest, and stops there.
    resolve("a", device("10.99.0.2", xa, DiscoverySource::Probe), right);
    resolve("a wrong", device("10.99.0.2", xa, DiscoverySource::Probe), wrong);
    resolve("b", device("10.99.1.2", xb, DiscoverySource::Probe), right);
    resolve("b wrong", device("10.99.1.2", xb, DiscoverySource::Probe), wrong);
    resolve("c swept", device("10.99.0.3", "http://10.99.0.3/onvif/device_service", DiscoverySource::Sweep), right);
    resolve("html swept", device("10.99.0.4", "http://10.99.0.4/onvif/device_service", DiscoverySource::Sweep), right);
  }

  const DiscoveredDevice& ra = got["a"];
  EXPECT_EQ(ra.outcome, DiscoveryOutcome::Ready);
  ASSERT_TRUE(ra.clock_offset_s);
  // One second of slack either way covers rounding while the clock request is in flight.
  EXPECT_GE(*ra.clock_offset_s, 119);
  EXPECT_LE(*ra.clock_offset_s, 121);
  ASSERT_EQ(ra.profiles.size(), 2u);
  EXPECT_EQ(ra.profiles[0].token, "main");
  EXPECT_EQ(ra.profiles[0].width, 1920u);
  EXPECT_EQ(ra.profiles[0].rtsp_uri, "rtsp://10.99.0.2:554/main?a=1&b=2");
  EXPECT_EQ(ra.profiles[1].rtsp_uri, "rtsp://10.99.0.2:554/sub?a=1&b=2");
  EXPECT_EQ(got["a wrong"].outcome, DiscoveryOutcome::AuthFailed);
  EXPECT_TRUE(got["a wrong"].profiles.empty());
  EXPECT_FALSE(got["a wrong"].clock_offset_s);

  EXPECT_EQ(got["b"].outcome, DiscoveryOutcome::Ready);
  EXPECT_EQ(got["b"].profiles.at(1).rtsp_uri, "rtsp://10.99.1.2:554/sub?a=1&b=2");
  EXPECT_EQ(got["b wrong"].outcome, DiscoveryOutcome::AuthFailed);  // a NotAuthorized fault
  EXPECT_EQ(got["c swept"].outcome, DiscoveryOutcome::Ready);
  // It never got the credentials: no ONVIF service, not an ONVIF device without profiles.
  EXPECT_EQ(got["html swept"].outcome, DiscoveryOutcome::Unreachable);
  // The HTML reply marks the host as not ONVIF, so no authenticated request follows.
  EXPECT_EQ(got["html swept"].unresolved, Unresolved::NotOnvif);

  // Camera A saw the clock query first and without a header, then Media2
  // (it offers it) for the profiles and both stream URIs.
  const std::vector<std::string> want_a = {
      "10.99.0.2:8080 GetSystemDateAndTime noauth ok", "10.99.0.2:8080 GetServices auth ok",
      "10.99.0.2:8080 GetProfiles auth ok",           "10.99.0.2:8080 GetStreamUri auth ok",
      "10.99.0.2:8080 GetStreamUri auth ok",          "10.99.0.2:8080 GetSystemDateAndTime noauth ok",
      "10.99.0.2:8080 GetServices auth bad-digest"};
  EXPECT_EQ(a.requests(), want_a);
  // The HTML host got one unauthenticated request and nothing else.
  auto html = others.requests();
  // Exactly one request reached .4:80, so after the HTML answer nothing else was tried there.
  EXPECT_EQ(std::count(html.begin(), html.end(), "10.99.0.4:80 html"), 1);
}

// --- unicast timing, in a namespace of its own (loopback only) --------------

struct Responder {
  udp::socket socket;
  // Both sockets bind ephemeral loopback ports. Answering from other puts the reply on a port the
  // probe never sent to.
  udp::socket other;  // answers from here when `from_other`
  int probes = 0;
  int answers_per_probe = 1;
  bool from_other = false;
  explicit Responder(asio::io_context& ctx) : socket(ctx, udp::endpoint(ip("127.0.0.1"), 0)), other(ctx, udp::endpoint(ip("127.0.0.1"), 0)) {}
};

// `r` lives until the io_context has run out of work.
asio::awaitable<void> respond(Responder* r) {
  // 65536 bytes holds any UDP datagram.
  std::vector<char> buf(65536);
  for (;;) {
    udp::endpoint from;
    // as_tuple returns errors as values. Closing socket makes this receive fail, which ends the
    // loop so ctx.run() can return.
    auto [ec, n] = co_await r->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++r->probes;
    // The Address embeds this responder's port, so the four responders have distinct keys while
    // repeated replies from one share a key.
    std::string reply = "<Envelope><Body><ProbeMatches><ProbeMatch><Address>urn:uuid:r" +
                        std::to_string(r->socket.local_endpoint().port()) +
                        "</Address><XAddrs>http://127.0.0.1/onvif/device_service</XAddrs></ProbeMatch>"
                        "</ProbeMatches></Body></Envelope>";
    for (int i = 0; i < r->answers_per_probe; ++i) {
      auto& s = r->from_other ? r->other : r->socket;
      co_await s.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
}

TEST(DiscoveryNetns, ProbeResendsWithinTheListenTimeAndKeepsOneMatchPerKey) {
  OMBRIX_REQUIRE_NETNS();
  testing::Netns solo("solo");
  testing::InNetns inside(solo);
  asio::io_context ctx;
  // With a 0 ms listen, only one Probe goes out and no answer is collected. With 700 and 1000 ms
  // there are two Probes, and with 1300 ms three.
  const milliseconds listens[] = {0ms, 700ms, 1000ms, 1300ms};
  std::vector<std::unique_ptr<Responder>> responders;
  for (std::size_t i = 0; i < 4; ++i) {
    responders.push_back(std::make_unique<Responder>(ctx));
    asio::co_spawn(ctx, respond(responders.back().get()), asio::detached);
  }
  responders[1]->from_other = true;
  // Three Probes at two replies each make six answers under one key, which must reduce to one
  // match.
  responders[3]->answers_per_probe = 2;

  std::vector<InterfaceProbe> results(4);
  int done = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Each probe is sent unicast to its own responder instead of to the multicast group.
    asio::co_spawn(ctx, probe_interface(ip("127.0.0.1"), responders[i]->socket.local_endpoint(), listens[i]),
                   [&, i](std::exception_ptr, InterfaceProbe r) {
                     results[i] = std::move(r);
                     // Once all four probes have finished, closing the responder sockets ends
                     // their receive loops. Otherwise ctx.run() would never run out of work.
                     if (++done == 4) {
                       for (auto& rs : responders) rs->socket.close();
                     }
                   });
  }
  // The capture starts before ctx.run(), so the warning logged while the context runs is recorded.
  log::ScopedCapture cap;
  // A second interface that cannot be bound here does not disturb the first.
  std::vector<InterfaceProbe> pair;
  asio::co_spawn(ctx, probe_all({ip("127.0.0.1"), ip("10.99.9.9")}, 300ms),
                 [&](std::exception_ptr, std::vector<InterfaceProbe> r) { pair = std::move(r); });
  ctx.run();

  EXPECT_EQ(responders[0]->probes, 1);
  EXPECT_EQ(responders[1]->probes, 2);
  EXPECT_EQ(responders[2]->probes, 2);
  EXPECT_EQ(responders[3]->probes, 3);
  EXPECT_TRUE(results[0].matches.empty());
  EXPECT_EQ(results[1].matches.size(), 1u);  // the answer from another port counts
  EXPECT_EQ(results[3].matches.size(), 1u);  // six answers, one key
  EXPECT_EQ(results[3].matches[0].from, ip("127.0.0.1"));
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair[1].matches.empty());
  auto warns = cap.find("could not open a discovery socket on this interface");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].fields[0].value, "10.99.9.9");
}

}  // namespace
}  // namespace ombrix::discovery
