// `ombrix discover-cameras --user` as the built binary on an installer's
// LAN, rebuilt in namespaces: cli has c0 10.99.0.1/24 and c1 10.99.1.1/24;
// honest cameras at 10.99.0.2 and 10.99.1.2 answer every request within
// 400 ms, beside hosts that are slow, many-addressed, or this machine itself.
// Each run must end within the listen time plus 60 s with the honest
// cameras Ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::Netns;
using namespace std::chrono;

// The run's bound (listen time 1 s plus 60 s), and a little for the process
// itself: its start in the namespace and its exit took up to 1.6 s beside a
// full test run's heaviest tests starting together.
constexpr auto kRunBound = seconds(1) + seconds(60) + seconds(3);

class CrowdedLan : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_NETNS();
    cli_ = std::make_unique<Netns>("cli");
    cam_ = std::make_unique<Netns>("cam");
    testing::link_veth(*cli_, "c0", "10.99.0.1/24", *cam_, "m0", "10.99.0.2/24");
    testing::link_veth(*cli_, "c1", "10.99.1.1/24", *cam_, "m1", "10.99.1.2/24");
  }

  // c2 10.100.0.1/22, its network routed through 10.100.0.2 (m2), which
  // drops what is not its own: absent hosts that cost the sweep its
  // connection time-out each, and one neighbour entry in all.
  void route_through_router() {
    testing::link_veth(*cli_, "c2", "10.100.0.1/22", *cam_, "m2", "10.100.0.2/22");
    cli_->ip({"route", "del", "10.100.0.0/22", "dev", "c2"});
    cli_->ip({"route", "add", "10.100.0.2/32", "dev", "c2"});
    cli_->ip({"route", "add", "10.100.0.0/22", "via", "10.100.0.2", "dev", "c2"});
  }

  testing::FakeCamera& start(const Netns& ns, json scenario) {
    scenario["lifetime_s"] = 150;
    cams_.push_back(std::make_unique<testing::FakeCamera>(ns, std::move(scenario)));
    return *cams_.back();
  }

  // An honest camera at `address`, answering within 400 ms.
  testing::FakeCamera& honest(const std::string& address, const std::string& uuid_tail, json wsd_extra = json::object()) {
    json wsd = {{"addresses", {address}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-" + uuid_tail}};
    wsd.update(wsd_extra);
    return start(*cam_, {{"wsd", wsd}, {"onvif", {{{"address", address}, {"port", 8080}}}}, {"delay_ms", 300}});
  }

  struct Timed {
    testing::Result r;
    milliseconds took;
  };
  Timed discover(std::vector<std::string> args, std::string input = "secret\n") {
    const auto begin = steady_clock::now();
    testing::Result r = testing::discover_in(*cli_, std::move(args), std::move(input), seconds(150));
    return {std::move(r), duration_cast<milliseconds>(steady_clock::now() - begin)};
  }

  std::unique_ptr<Netns> cli_, cam_;
  std::vector<std::unique_ptr<testing::FakeCamera>> cams_;
};

const std::vector<std::string> kResolve = {"--timeout-secs", "1", "--user", "admin", "--password-stdin"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The listing's block of the device at `host` ("[n] host — ..." up to the blank line).
std::string block(const std::string& listing, const std::string& host) {
  const auto at = listing.find("] " + host + " \u2014 ");
  if (at == std::string::npos) return {};
  return listing.substr(at, listing.find("\n\n", at) - at);
}

std::size_t count_lines(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool no_digest(const std::vector<std::string>& requests) {
  return std::none_of(requests.begin(), requests.end(),
                      [](const std::string& l) { return l.find(" auth ") != std::string::npos; });
}

void expect_ready(const std::string& listing, const std::string& host) {
  EXPECT_NE(block(listing, host).find("     sub  640x360  rtsp://" + host + ":554/sub?a=1&b=2"), std::string::npos)
      << listing;
}

void print_took(const char* what, milliseconds took) {
  std::printf("%s: the run took %lld ms (bound %lld ms)\n", what, static_cast<long long>(took.count()),
              static_cast<long long>(duration_cast<milliseconds>(kRunBound).count()));
}

// The listing blocks of the devices whose host starts with `prefix`.
std::vector<std::string> blocks_of(const std::string& listing, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto at = listing.find("] " + prefix); at != std::string::npos; at = listing.find("] " + prefix, at + 1)) {
    out.push_back(listing.substr(at, listing.find("\n\n", at) - at));
  }
  return out;
}

// The inodes of the TCP sockets that processes of the calling thread's
// namespace hold, listeners aside (a socket closed by its process is the
// kernel's alone, with inode 0, until it goes).
std::set<unsigned long> held_tcp_sockets() {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) throw std::runtime_error(std::string("cannot read ") + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" && inode != 0) out.insert(inode);
    }
  }
  return out;
}

struct HeldAtOnce {
  std::size_t most = 0;
  std::size_t samples = 0;
};

// The most TCP connections that processes of `ns` held open at one moment,
// sampled until `done`. A socket found in two snapshots was open all the time
// between them, so the sockets two snapshots share were all open at once: a
// lower bound that never counts one socket twice, however late the sampler
// runs on a loaded machine.
HeldAtOnce held_at_once(const Netns& ns, const std::atomic<bool>& done) {
  testing::InNetns inside(ns);
  HeldAtOnce out;
  std::set<unsigned long> before = held_tcp_sockets();
  while (!done.load()) {
    std::this_thread::sleep_for(milliseconds(2));
    std::set<unsigned long> now = held_tcp_sockets();
    std::size_t both = 0;
    for (unsigned long inode : now) both += before.contains(inode);
    out.most = std::max(out.most, both);
    ++out.samples;
    before = std::move(now);
  }
  return out;
}

TEST_F(CrowdedLan, ASlowHostWithEightDevicesHoldsOneSlotAndTheHonestCamerasResolve) {
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  // Answers at once with eight devices of its own, each answering every
  // request after 4.5 s and naming twelve profiles: 67 s for one device.
  cam_->ip({"addr", "add", "10.99.0.66/24", "dev", "m0"});
  json slow = {{"wsd", {{"addresses", {"10.99.0.66"}}, {"uuid", "urn:uuid:66666666-0000-4000-8000-000000000066"},
                        {"per_listener", true}}},
               {"delay_ms", 4500},
               {"extra_profiles", 10}};
  for (int port = 9001; port <= 9008; ++port) slow["onvif"].push_back({{"address", "10.99.0.66"}, {"port", port}});
  auto& holder = start(*cam_, slow);

  auto [r, took] = discover(kResolve);
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  std::printf("slot-holding host: the run took %lld ms (bound %lld ms)\n", static_cast<long long>(took.count()),
              static_cast<long long>(duration_cast<milliseconds>(kRunBound).count()));
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.0.2");
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(r.out.find("Found 10 device(s)"), std::string::npos) << r.out;
  // It is on a probed network, like any camera there, but never got more than one device's turn at a time.
  const auto asked = holder.requests();
  std::printf("slot-holding host: %zu requests, %zu with a digest\n",
              static_cast<std::size_t>(std::count_if(asked.begin(), asked.end(),
                                                     [](const std::string& l) { return !l.starts_with("wsd "); })),
              static_cast<std::size_t>(std::count_if(asked.begin(), asked.end(), [](const std::string& l) {
                return l.find(" auth ") != std::string::npos;
              })));
  // The slow host's devices each say why they stayed unresolved.
  const auto slow_blocks = [&](const char* why) {
    std::size_t n = 0;
    for (std::size_t at = r.out.find("] 10.99.0.66 \u2014 "); at != std::string::npos;
         at = r.out.find("] 10.99.0.66 \u2014 ", at + 1)) {
      n += r.out.substr(at, r.out.find("\n\n", at) - at).find(why) != std::string::npos;
    }
    return n;
  };
  // Its devices take turns of 20 s while the others wait, each keeping the
  // stream URIs it gave in its turn; those never reached say so.
  const std::size_t kept = slow_blocks("     main 1920x1080  rtsp://10.99.0.66:554/main?a=1&b=2");
  const std::size_t cut = slow_blocks("     found, not resolved\n     cut off by the run's deadline");
  const std::size_t given_up = slow_blocks("     found, not resolved\n     answered too slowly while others waited");
  const std::size_t waited = slow_blocks("     found, not resolved\n     not tried before the run's deadline");
  EXPECT_GE(kept, 1u) << r.out;
  EXPECT_GE(waited, 4u) << r.out;
  EXPECT_EQ(kept + cut + given_up + waited, 8u) << r.out;
  // One warning for each device given up, none for each of its profiles.
  EXPECT_EQ(r.err.find("GetStreamUri failed"), std::string::npos) << r.err;
  EXPECT_LE(count_lines(r.err, "stopped resolving this device before its end"), 8u) << r.err;
  EXPECT_NE(r.err.find("ombrix::discovery: the discovery run's deadline came before every device was resolved"),
            std::string::npos)
      << r.err;
}

TEST_F(CrowdedLan, TheSweepOfNineNetworksStaysInsideTheRunsDeadline) {
  // Seven /22 networks on c2, all routed through 10.100.0.2.
  route_through_router();
  for (int n = 1; n < 7; ++n) {
    const std::string net = "10.100." + std::to_string(4 * n);
    cli_->ip({"addr", "add", net + ".1/22", "dev", "c2", "noprefixroute"});
    cli_->ip({"route", "add", net + ".0/22", "via", "10.100.0.2", "dev", "c2"});
  }
  cam_->ip({"route", "add", "10.100.0.0/17", "dev", "m2"});
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  // Found by the sweep alone: no WS-Discovery, device service on port 80.
  start(*cam_, {{"onvif", {{{"address", "10.100.0.2"}, {"port", 80}}}}});

  auto [r, took] = discover(with({"--sweep"}, kResolve));
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  std::printf("sweep of 9 networks: the run took %lld ms (bound %lld ms)\n", static_cast<long long>(took.count()),
              static_cast<long long>(duration_cast<milliseconds>(kRunBound).count()));
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.0.2");
  expect_ready(r.out, "10.99.1.2");
  expect_ready(r.out, "10.100.0.2");
  EXPECT_NE(r.out.find("The subnet sweep ran out of its time: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the subnet sweep ran out of its time; not every host was tried"), std::string::npos) << r.err;
}

TEST_F(CrowdedLan, AFloodFromNinetyAddressesLeavesTheHonestCameraListedAndResolved) {
  // 90 addresses of one host, 16 matches from each: 1,440 in all.
  json sources = json::array();
  for (int i = 100; i < 190; ++i) {
    const std::string a = "10.99.1." + std::to_string(i);
    cam_->ip({"addr", "add", a + "/24", "dev", "m1"});
    sources.push_back(a);
  }
  start(*cam_, {{"wsd",
                 {{"addresses", {"10.99.1.100"}},
                  {"uuid", "urn:uuid:f1000000-0000-4000-8000-000000000100"},
                  {"flood", 1440},
                  {"flood_net", "10.99.1"},
                  {"flood_sources", sources}}}});
  // Answers after the flood has arrived.
  honest("10.99.1.2", "000000000002", {{"reply_delay_ms", 400}});

  auto [r, took] = discover(with({"--interface", "10.99.1.1"}, kResolve));
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  std::printf("1,440-match flood from 90 addresses: the run took %lld ms (bound %lld ms)\n",
              static_cast<long long>(took.count()), static_cast<long long>(duration_cast<milliseconds>(kRunBound).count()));
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(r.out.find("Some discovery replies were ignored"), std::string::npos);
  EXPECT_NE(r.err.find("discovery reply list nearly full; taking only devices that name their own address"),
            std::string::npos)
      << r.err;
}

TEST_F(CrowdedLan, ThisMachinesOwnAddressAnsweringGetsNoDigest) {
  honest("10.99.1.2", "000000000002");
  // A local account's responder, answering the Probe for this machine's address.
  auto& local = start(*cli_, {{"wsd", {{"addresses", {"10.99.1.1"}}, {"uuid", "urn:uuid:10ca1000-0000-4000-8000-000000000001"}}},
                              {"onvif", {{{"address", "10.99.1.1"}, {"port", 8080}}}}});

  auto [r, took] = discover(with({"--interface", "10.99.1.1"}, kResolve));
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(block(r.out, "10.99.1.1")
                .find("     found, not resolved\n     an address it names is not on a probed network (or is this "
                      "machine's own); no credentials sent there"),
            std::string::npos)
      << r.out;
  const auto heard = local.requests();
  EXPECT_NE(std::find_if(heard.begin(), heard.end(), [](const std::string& l) { return l.starts_with("wsd "); }),
            heard.end())
      << "the local responder never saw the Probe";
  EXPECT_TRUE(no_digest(heard));
  for (const auto& line : heard) EXPECT_TRUE(line.starts_with("wsd ")) << line;
}

// One neighbour, with its own source address, names the camera at 10.99.1.10
// sixteen times (the first time under the camera's own endpoint address)
// before the camera answers: the camera is listed once, resolved and added.
TEST_F(CrowdedLan, ClaimsAboutACameraNeitherHideItNorTakeItsPlace) {
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  for (const char* a : {"10.99.1.10/24", "10.99.1.30/24"}) cam_->ip({"addr", "add", a, "dev", "m1"});
  const std::string uuid = "urn:uuid:aaaaaaaa-0000-4000-8000-000000000010";
  auto& neighbour = start(*cam_, {{"wsd",
                                   {{"addresses", {"10.99.1.30"}},
                                    {"answer", "none"},
                                    {"claims", {{"host", "10.99.1.10"}, {"ports", {81, 96}}, {"uuid", uuid}}}}}});
  start(*cam_, {{"wsd", {{"addresses", {"10.99.1.10"}}, {"uuid", uuid}, {"reply_delay_ms", 300}}},
                {"onvif", {{{"address", "10.99.1.10"}, {"port", 8080}}}},
                {"delay_ms", 300}});
  testing::TempDir dir;
  const auto config = dir / "config.toml";
  testing::write_file(config, testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml"));

  auto [r, took] = discover(with({"--add", "--config", config.string()}, kResolve), "secret\nall\n\n\n\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  print_took("sixteen claims naming a camera", took);
  EXPECT_LT(took, kRunBound);
  for (const char* host : {"10.99.0.2", "10.99.1.2", "10.99.1.10"}) expect_ready(r.out, host);
  EXPECT_EQ(blocks_of(r.out, "10.99.1.10 ").size(), 1u) << r.out;
  EXPECT_NE(r.out.find("3 camera(s) written to"), std::string::npos) << r.out;
  const std::string file = testing::read_file(config);
  EXPECT_NE(file.find("rtsp://admin:secret@10.99.1.10:554/sub?a=1&b=2"), std::string::npos) << file;
  for (const auto& line : neighbour.requests()) EXPECT_TRUE(line.starts_with("wsd ")) << line;
}

// Thirty addresses of one box, each a device answering every request after
// 4.5 s, and 180 replies from addresses that no host holds, each naming
// itself: the honest cameras answered the quick check first and go first.
TEST_F(CrowdedLan, SlowAndForgedHostsDoNotTakeTheHonestCamerasTurns) {
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  json box = {{"wsd", {{"addresses", {"10.99.0.100"}}, {"uuid", "urn:uuid:b0c00000-0000-4000-8000-000000000100"},
                       {"each_own", true}}},
              {"delay_ms", 4500}};
  for (int i = 100; i < 130; ++i) {
    const std::string a = "10.99.0." + std::to_string(i);
    cam_->ip({"addr", "add", a + "/24", "dev", "m0"});
    box["onvif"].push_back({{"address", a}, {"port", 8080}});
  }
  start(*cam_, box);
  start(*cam_, {{"wsd",
                 {{"addresses", {"10.99.1.2"}},
                  {"answer", "none"},
                  {"forged", {{{"net", "10.99.1"}, {"first", 40}, {"count", 180}}}}}}});

  auto [r, took] = discover(kResolve);
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  print_took("30 slow devices and 180 forged ones", took);
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.0.2");
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(r.out.find("Found 212 device(s)"), std::string::npos) << r.out;
  // The forged ones cost one check each and say what happened to them.
  std::size_t forged = 0;
  for (int i = 40; i < 220; ++i) {
    const std::string b = block(r.out, "10.99.1." + std::to_string(i));
    forged += b.ends_with("\n     no ONVIF service answered");
  }
  EXPECT_EQ(forged, 180u) << r.out;
  // Each of the box's devices is resolved, or says truly why not.
  std::size_t ready = 0, cut = 0, waited = 0;
  for (const auto& b : blocks_of(r.out, "10.99.0.1")) {
    if (b.starts_with("] 10.99.0.1 ")) continue;
    ready += b.find("     main 1920x1080") != std::string::npos;
    cut += b.ends_with("     found, not resolved\n     cut off by the run's deadline");
    waited += b.ends_with("     found, not resolved\n     not tried before the run's deadline");
  }
  std::printf("the slow box: %zu ready, %zu cut off, %zu not tried\n", ready, cut, waited);
  EXPECT_GE(ready, 8u) << r.out;
  EXPECT_EQ(ready + cut + waited, 30u) << r.out;
  EXPECT_EQ(r.err.find("GetStreamUri failed"), std::string::npos) << r.err;
  EXPECT_LE(count_lines(r.err, "stopped resolving this device before its end"), 8u) << r.err;
}

// 64 forged addresses of 16 matches each fill every place of the list, and
// 87 more name themselves; an honest camera answering at 800 ms still gets in.
TEST_F(CrowdedLan, AForgedFloodFillingEveryPlaceLeavesALateCameraListed) {
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002", {{"reply_delay_ms", 800}});
  start(*cam_, {{"wsd",
                 {{"addresses", {"10.99.1.2"}},
                  {"answer", "none"},
                  {"forged",
                   {{{"net", "10.99.1"}, {"first", 100}, {"count", 64}, {"matches", 16}},
                    {{"net", "10.99.1"}, {"first", 164}, {"count", 87}}}}}}});

  auto [r, took] = discover(kResolve);
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  print_took("a forged flood of 1,111 matches", took);
  EXPECT_LT(took, kRunBound);
  expect_ready(r.out, "10.99.0.2");
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(r.out.find("Found 1025 device(s)"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("Some discovery replies were ignored"), std::string::npos);
}

// One /22, the two /24 and 206 /30 networks: the sweep reaches every host in
// one share of 128 connections and never opens more.
TEST_F(CrowdedLan, TheSweepSharesItsConnectionsAcrossNetworks) {
  // The /22 and the /30s on c2, all routed through 10.100.0.2; the camera at
  // 10.100.3.200 is found by the sweep.
  route_through_router();
  for (int n = 0; n < 206; ++n) {
    cli_->ip({"addr", "add", "10.101." + std::to_string(n) + ".1/30", "dev", "c2", "noprefixroute"});
  }
  cli_->ip({"route", "add", "10.101.0.0/16", "via", "10.100.0.2", "dev", "c2"});
  cam_->ip({"addr", "add", "10.100.3.200/22", "dev", "m2"});
  cam_->ip({"route", "add", "10.101.0.0/16", "dev", "m2"});
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  start(*cam_, {{"onvif", {{{"address", "10.100.3.200"}, {"port", 80}}}}});

  // The agent is the only process of its namespace: the sockets held there are its own.
  std::atomic<bool> done{false};
  HeldAtOnce held;
  std::thread sampler([&] { held = held_at_once(*cli_, done); });
  auto [r, took] = discover(with({"--sweep"}, kResolve));
  done = true;
  sampler.join();
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  print_took("a sweep of 209 networks", took);
  std::printf("connections the agent held open at once: at least %zu at the busiest moment (bound 128), %zu samples\n",
              held.most, held.samples);
  EXPECT_LT(took, kRunBound);
  EXPECT_LE(held.most, 128u);
  EXPECT_GE(held.most, 100u) << "the sweep did not use its share";
  expect_ready(r.out, "10.99.0.2");
  expect_ready(r.out, "10.99.1.2");
  EXPECT_NE(block(r.out, "10.100.3.200").find("     sub  640x360  rtsp://10.100.3.200:554/sub?a=1&b=2"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("The subnet sweep ran out of its time"), std::string::npos) << r.out;
}

// A recorder of 16 profiles answering each request in 1.5 s; a router's login
// page and a redirect found by the sweep; cameras listing an IPv6 literal or
// a host name before their IPv4 XAddr.
TEST_F(CrowdedLan, EveryReasonIsTrueAndAWorkingRecorderIsKept) {
  honest("10.99.0.2", "000000000001");
  honest("10.99.1.2", "000000000002");
  for (const char* a : {"10.99.0.20/24", "10.99.0.30/24", "10.99.0.31/24"}) cam_->ip({"addr", "add", a, "dev", "m0"});
  for (const char* a : {"10.99.1.40/24", "10.99.1.41/24"}) cam_->ip({"addr", "add", a, "dev", "m1"});
  auto& recorder = start(*cam_, {{"wsd", {{"addresses", {"10.99.0.20"}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000020"}}},
                                 {"onvif", {{{"address", "10.99.0.20"}, {"port", 8080}}}},
                                 {"delay_ms", 1500},
                                 {"extra_profiles", 14}});
  auto& routers = start(*cam_, {{"html", {{{"address", "10.99.0.30"}, {"port", 80}, {"status", 200}},
                                          {{"address", "10.99.0.31"}, {"port", 80}, {"status", 302}}}}});
  honest("10.99.1.40", "000000000040", {{"xaddr_prefix", {"http://[fe80::40]:8080/onvif/device_service"}}});
  honest("10.99.1.41", "000000000041", {{"xaddr_prefix", {"http://cam41.local/onvif/device_service"}}});

  auto [r, took] = discover(with({"--sweep"}, kResolve));
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  print_took("a slow recorder, routers and other XAddrs first", took);
  EXPECT_LT(took, kRunBound);
  for (const char* host : {"10.99.0.2", "10.99.1.2", "10.99.1.40", "10.99.1.41"}) expect_ready(r.out, host);
  EXPECT_NE(block(r.out, "10.99.0.20").find("     sub  320x180  rtsp://10.99.0.20:554/extra0?a=1&b=2\n"
                                             "     main 1920x1080  rtsp://10.99.0.20:554/main?a=1&b=2"),
            std::string::npos)
      << r.out;
  const auto asked = recorder.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "10.99.0.20:8080 GetStreamUri auth ok"), 16) << r.out;
  for (const char* host : {"10.99.0.30", "10.99.0.31"}) {
    EXPECT_TRUE(block(r.out, host).ends_with(
        "     no ONVIF service answered\n     it answered, but not as an ONVIF device; no credentials sent"))
        << r.out;
  }
  for (const auto& line : routers.requests()) EXPECT_TRUE(line.ends_with(" html")) << line;
  EXPECT_EQ(r.out.find("exposes no usable profile"), std::string::npos) << r.out;
}

// Marks that reorder or break a line, in a camera's name and stream path,
// reach neither the listing, the JSON nor the saved file raw.
TEST_F(CrowdedLan, MarksThatReorderOrBreakLinesAreShownAndSavedEscaped) {
  honest("10.99.0.2", "000000000001");
  const std::string marks = "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE\xC2\x9B";
  start(*cam_, {{"wsd", {{"addresses", {"10.99.1.2"}},
                         {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000002"},
                         {"name", "Cam%E2%80%8E%E2%80%A8%D8%9C%7F"}}},
                {"onvif", {{{"address", "10.99.1.2"}, {"port", 8080}}}},
                {"stream_suffix", marks}});
  const std::vector<std::string> raw = {"\xE2\x80\x8E", "\xE2\x80\x8F", "\xD8\x9C", "\xE2\x80\xA8",
                                        "\xE2\x80\xA9", "\xE2\x80\xAE", "\xC2\x9B",     "\x7F"};
  auto expect_none_raw = [&](const std::string& text) {
    for (const auto& m : raw) EXPECT_EQ(text.find(m), std::string::npos) << text;
  };

  auto [js, took] = discover(with({"--json"}, kResolve));
  ASSERT_EQ(js.status, (testing::ExitStatus{0, 0})) << js;
  expect_none_raw(js.out);
  const json list = json::parse(js.out);
  const json* cam = testing::device_by_host(list, "10.99.1.2");
  ASSERT_NE(cam, nullptr) << js.out;
  EXPECT_EQ((*cam)["make"], "Cam\xE2\x80\x8E\xE2\x80\xA8\xD8\x9C\x7F");  // escaped, not changed
  EXPECT_EQ((*cam)["profiles"][1]["rtsp_uri"], "rtsp://10.99.1.2:554/sub" + marks + "?a=1&b=2");
  EXPECT_NE(js.out.find("sub\\u200E\\u200F\\u061C\\u2028\\u2029\\u202E\\u009B?a=1"), std::string::npos) << js.out;

  testing::TempDir dir;
  const auto config = dir / "config.toml";
  testing::write_file(config, testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml"));
  auto [r, took2] = discover(with({"--add", "--config", config.string()}, kResolve), "secret\nall\n\n\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  expect_ready(r.out, "10.99.0.2");
  expect_none_raw(r.out);
  expect_none_raw(r.err);
  EXPECT_NE(r.out.find("Cam\\u{200e}\\u{2028}\\u{61c}\\u{7f}"), std::string::npos) << r.out;
  ASSERT_NE(r.out.find("2 camera(s) written to"), std::string::npos) << r.out;
  const std::string file = testing::read_file(config);
  expect_none_raw(file);
  const Config saved = read_config_file(config);
  EXPECT_EQ(saved.cameras.back().rtsp_url_sub,
            "rtsp://admin:secret@10.99.1.2:554/sub%E2%80%8E%E2%80%8F%D8%9C%E2%80%A8%E2%80%A9%E2%80%AE%C2%9B?a=1&b=2");
}

// A stream path holding U+202E and U+009B reaches the file percent-encoded.
TEST_F(CrowdedLan, AStreamPathWithControlsIsSavedWithoutThem) {
  start(*cam_, {{"wsd", {{"addresses", {"10.99.1.2"}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000002"}}},
                {"onvif", {{{"address", "10.99.1.2"}, {"port", 8080}}}},
                {"stream_suffix", "\xE2\x80\xAE\xC2\x9B"}});
  testing::TempDir dir;
  const auto config = dir / "config.toml";
  testing::write_file(config, testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml"));
  auto [r, took] = discover(with({"--add", "--interface", "10.99.1.1", "--config", config.string()}, kResolve),
                            "secret\n1\nDoor\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  ASSERT_NE(r.out.find("1 camera(s) written to"), std::string::npos) << r.out;
  Config saved = read_config_file(config);
  ASSERT_FALSE(saved.cameras.empty());
  EXPECT_EQ(saved.cameras.back().rtsp_url_sub, "rtsp://admin:secret@10.99.1.2:554/sub%E2%80%AE%C2%9B?a=1&b=2");
  const std::string file = testing::read_file(config);
  EXPECT_EQ(file.find("\xE2\x80\xAE"), std::string::npos);
  EXPECT_EQ(file.find("\xC2\x9B"), std::string::npos);
}

}  // namespace
}  // namespace ombrix
