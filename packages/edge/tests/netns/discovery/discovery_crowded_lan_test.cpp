// `ombrix discover-cameras --user` as the built binary on an installer's
// LAN, rebuilt in namespaces: cli has c0 10.99.0.1/24 and c1 10.99.1.1/24;
// honest cameras at 10.99.0.2 and 10.99.1.2 answer every request within
// 400 ms, beside hosts that are slow, many-addressed, or this machine itself.
// Each run must end within the listen time plus 60 s with the honest
// cameras Ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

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

// The run's bound (listen time 1 s plus 60 s), and a little for the process itself.
constexpr auto kRunBound = seconds(1) + seconds(60) + milliseconds(1500);

class CrowdedLan : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_NETNS();
    cli_ = std::make_unique<Netns>("cli");
    cam_ = std::make_unique<Netns>("cam");
    testing::link_veth(*cli_, "c0", "10.99.0.1/24", *cam_, "m0", "10.99.0.2/24");
    testing::link_veth(*cli_, "c1", "10.99.1.1/24", *cam_, "m1", "10.99.1.2/24");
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

bool no_digest(const std::vector<std::string>& requests) {
  return std::none_of(requests.begin(), requests.end(),
                      [](const std::string& l) { return l.find(" auth ") != std::string::npos; });
}

void expect_ready(const std::string& listing, const std::string& host) {
  EXPECT_NE(block(listing, host).find("     sub  640x360  rtsp://" + host + ":554/sub?a=1&b=2"), std::string::npos)
      << listing;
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
  EXPECT_GE(slow_blocks("not resolved \u2014 answered too slowly; gave up on it"), 2u) << r.out;
  EXPECT_GE(slow_blocks("not resolved \u2014 not tried before the run's deadline"), 4u) << r.out;
  EXPECT_EQ(slow_blocks("not resolved"), 8u) << r.out;
  EXPECT_NE(r.err.find("ombrix::discovery: the discovery run's deadline came before every device was resolved"),
            std::string::npos)
      << r.err;
}

TEST_F(CrowdedLan, TheSweepOfNineNetworksStaysInsideTheRunsDeadline) {
  // Seven /22 networks on c2, all routed through 10.100.0.2, which drops what
  // is not its own: thousands of absent hosts that cost the sweep its
  // connection time-out each, and one neighbour entry in all.
  testing::link_veth(*cli_, "c2", "10.100.0.1/22", *cam_, "m2", "10.100.0.2/22");
  cli_->ip({"route", "del", "10.100.0.0/22", "dev", "c2"});
  cli_->ip({"route", "add", "10.100.0.2/32", "dev", "c2"});
  cli_->ip({"route", "add", "10.100.0.0/22", "via", "10.100.0.2", "dev", "c2"});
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
                .find("     not resolved \u2014 not on a probed network (or this machine's own address); no credentials sent"),
            std::string::npos)
      << r.out;
  const auto heard = local.requests();
  EXPECT_NE(std::find_if(heard.begin(), heard.end(), [](const std::string& l) { return l.starts_with("wsd "); }),
            heard.end())
      << "the local responder never saw the Probe";
  EXPECT_TRUE(no_digest(heard));
  for (const auto& line : heard) EXPECT_TRUE(line.starts_with("wsd ")) << line;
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
