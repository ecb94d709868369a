// `ombrix discover-cameras` as the built binary inside a namespace whose only
// interface is c0 (10.99.1.1/24), against responders on that network that do
// what any host on a store's LAN can: answer the Probe from another address,
// name a service elsewhere, flood the reply list, or put control characters
// in a camera's name. 198.18.3.77 is an address of the camera namespace
// reached through 10.99.1.2 (a router, as far as the agent can tell): it is
// not on the probed network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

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

constexpr const char* kFar = "198.18.3.77";

class HostileLan : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_NETNS();
    cli_ = std::make_unique<Netns>("cli");
    cam_ = std::make_unique<Netns>("cam");
    testing::link_veth(*cli_, "c0", "10.99.1.1/24", *cam_, "m0", "10.99.1.2/24");
    for (const char* extra : {"10.99.1.3/24", "10.99.1.66/24", "198.18.3.77/32"}) {
      cam_->ip({"addr", "add", extra, "dev", "m0"});
    }
    cli_->ip({"route", "add", "198.18.3.77/32", "via", "10.99.1.2", "dev", "c0"});
  }

  testing::FakeCamera& camera(json scenario) {
    cams_.push_back(std::make_unique<testing::FakeCamera>(*cam_, std::move(scenario)));
    return *cams_.back();
  }

  static json honest(std::string name = "Acme%20Cam") {
    return {{"wsd", {{"addresses", {"10.99.1.2"}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000002"},
                     {"name", std::move(name)}}},
            {"onvif", {{{"address", "10.99.1.2"}, {"port", 8080}}}}};
  }

  testing::Result discover(std::vector<std::string> args, std::string input, milliseconds limit = seconds(30)) {
    return testing::discover_in(*cli_, std::move(args), std::move(input), limit);
  }

  std::unique_ptr<Netns> cli_, cam_;
  std::vector<std::unique_ptr<testing::FakeCamera>> cams_;
};

TEST_F(HostileLan, NoDigestReachesAnAddressOffTheProbedNetwork) {
  camera(honest());
  // Answers the Probe from 198.18.3.77, naming its device service there.
  auto& far = camera({{"wsd", {{"addresses", {kFar}}, {"uuid", "urn:uuid:77777777-0000-4000-8000-000000000077"}}},
                      {"onvif", {{{"address", kFar}, {"port", 8080}}}}});
  // A device on the network whose media services are at 198.18.3.77.
  auto& pointer = camera({{"wsd", {{"addresses", {"10.99.1.3"}}, {"uuid", "urn:uuid:33333333-0000-4000-8000-000000000003"}}},
                          {"onvif", {{{"address", "10.99.1.3"}, {"port", 8080}}}},
                          {"media_base", std::string("http://") + kFar + ":8080"}});

  auto r = discover({"--json", "--interface", "10.99.1.1", "--timeout-secs", "1", "--user", "admin",
                     "--password-stdin"},
                    "secret\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  json list = json::parse(r.out);
  ASSERT_EQ(list.size(), 3u) << r.out;
  const json* forged = testing::device_by_host(list, kFar);
  ASSERT_NE(forged, nullptr) << r.out;
  EXPECT_EQ((*forged)["outcome"], "Found");
  EXPECT_EQ((*testing::device_by_host(list, "10.99.1.2"))["outcome"], "Ready");
  // Its only media services are elsewhere: unreachable, as far as credentials may go.
  EXPECT_EQ((*testing::device_by_host(list, "10.99.1.3"))["outcome"], "Unreachable");

  // The far device heard the Probe and nothing else: not even the query without credentials.
  auto heard = far.requests();
  EXPECT_NE(std::find_if(heard.begin(), heard.end(), [](const std::string& l) { return l.starts_with("wsd "); }),
            heard.end());
  for (const auto& line : heard) EXPECT_TRUE(line.starts_with("wsd ")) << line;
  auto asked = pointer.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "10.99.1.3:8080 GetServices auth ok"), asked.end());
}

TEST_F(HostileLan, AFloodFromOneSenderNeitherCrowdsOutNorStallsTheRun) {
  camera(honest());
  // 1,500 distinct matches besides its own, device services on absent hosts of the network.
  camera({{"wsd",
           {{"addresses", {"10.99.1.66"}},
            {"uuid", "urn:uuid:66666666-0000-4000-8000-000000000066"},
            {"flood", 1500},
            {"flood_net", "10.99.1"}}}});

  const auto start = steady_clock::now();
  auto r = discover({"--json", "--timeout-secs", "2", "--user", "admin", "--password-stdin"}, "secret\n",
                    seconds(120));
  const auto took = steady_clock::now() - start;
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  // The run's deadline: the listen time plus 60 s.
  EXPECT_LT(took, seconds(62)) << duration_cast<milliseconds>(took).count() << " ms";
  std::printf("discover-cameras with a 1,500-match flood: %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(took).count()));
  json list = json::parse(r.out);
  EXPECT_EQ(list.size(), 17u) << "16 from the flooder, and the camera";
  const json* cam = testing::device_by_host(list, "10.99.1.2");
  ASSERT_NE(cam, nullptr) << r.out;
  EXPECT_EQ((*cam)["outcome"], "Ready");
  EXPECT_EQ((*cam)["profiles"][1]["rtsp_uri"], "rtsp://10.99.1.2:554/sub?a=1&b=2");
}

// A neighbour at 10.99.1.3 copies the camera's endpoint address, lists the
// camera's device service first and its own second, and answers first: both
// are listed at their own addresses, the conflict is said, and with --add
// neither gets a request, let alone the credentials, and nothing is saved.
TEST_F(HostileLan, ANeighbourCopyingACamerasEndpointAddressIsListedBesideItAndResolvesNeither) {
  json real = honest();
  real["wsd"]["reply_delay_ms"] = 300;
  auto& cam = camera(real);
  auto& neighbour = camera({{"wsd",
                             {{"addresses", {"10.99.1.3"}},
                              {"uuid", real["wsd"]["uuid"]},
                              {"xaddr_prefix", {"http://10.99.1.2:8080/onvif/device_service"}}}},
                            {"onvif", {{{"address", "10.99.1.3"}, {"port", 8080}}}}});
  testing::TempDir dir;
  const auto config = dir / "config.toml";
  const std::string before = testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml");
  testing::write_file(config, before);

  auto r = discover({"--add", "--interface", "10.99.1.1", "--timeout-secs", "1", "--user", "admin",
                     "--password-stdin", "--config", config.string()},
                    "secret\nall\n\n\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  EXPECT_NE(r.out.find("Found 2 device(s)"), std::string::npos) << r.out;
  for (const auto& [host, other] : {std::pair{"10.99.1.2", "10.99.1.3"}, std::pair{"10.99.1.3", "10.99.1.2"}}) {
    EXPECT_NE(r.out.find(std::string("] ") + host + " \u2014 Acme Cam X1\n     via ONVIF probe on 10.99.1.1\n"
                         "     found, not resolved\n     another host answers as this device; no credentials sent "
                         "to either\n     WARN " + other + " also answered with this device's endpoint address"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("Nothing to add:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("more than one host answers for one endpoint address; none of them is resolved"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::read_file(config), before);
  for (auto* responder : {&cam, &neighbour}) {
    const auto heard = responder->requests();
    EXPECT_FALSE(heard.empty());
    for (const auto& line : heard) EXPECT_TRUE(line.starts_with("wsd ")) << line;
  }
}

TEST_F(HostileLan, AddSavesACameraNameWithoutItsControlCharacters) {
  // ESC ] 0 ; ... BEL would retitle a terminal that prints the label.
  camera(honest("Evil%1B%5D0%3Bowned%07Cam"));
  testing::TempDir dir;
  const auto config = dir / "config.toml";
  testing::write_file(config,
                      testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml"));
  auto r = discover({"--add", "--interface", "10.99.1.1", "--timeout-secs", "1", "--user", "admin",
                     "--password-stdin", "--config", config.string()},
                    "secret\n1\n\n");  // the first device, and its name as the label
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  ASSERT_NE(r.out.find("1 camera(s) written to"), std::string::npos) << r.out;
  Config saved = read_config_file(config);
  ASSERT_FALSE(saved.cameras.empty());
  const std::string& label = saved.cameras.back().label;
  EXPECT_EQ(label, "Evil\\u{1b}]0;owned\\u{7}Cam X1");
  for (unsigned char c : label) EXPECT_FALSE(c < 0x20 || c == 0x7F) << label;
}

}  // namespace
}  // namespace ombrix
