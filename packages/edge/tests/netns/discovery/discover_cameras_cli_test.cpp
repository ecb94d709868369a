// `ombrix discover-cameras` as the built binary, run with `ip netns exec`
// inside a namespace whose only interfaces are lo, c0 and c1, against fake
// cameras in a second namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::Netns;

class DiscoverCli : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_NETNS();
    cli_ = std::make_unique<Netns>("cli");
    cam_ = std::make_unique<Netns>("cam");
    testing::link_veth(*cli_, "c0", "10.99.0.1/24", *cam_, "m0", "10.99.0.2/24");
    testing::link_veth(*cli_, "c1", "10.99.1.1/24", *cam_, "m1", "10.99.1.2/24");
    for (const char* extra : {"10.99.0.3/24", "10.99.0.4/24", "10.99.0.5/24"}) cam_->ip({"addr", "add", extra, "dev", "m0"});
    cam_->ip({"addr", "add", "10.99.1.3/24", "dev", "m1"});
  }

  void start_cameras() {
    // A: net 0, clock 2 minutes ahead, RTSP port open.
    cams_.push_back(std::make_unique<testing::FakeCamera>(
        *cam_, json{{"wsd", {{"addresses", {"10.99.0.2"}}, {"uuid", "urn:uuid:aaaaaaaa-0000-4000-8000-000000000001"}}},
                    {"onvif", {{{"address", "10.99.0.2"}, {"port", 8080}}}},
                    {"tcp", {{{"address", "10.99.0.2"}, {"port", 554}}}},
                    {"skew_s", 120}}));
    // B: net 1, Media1 only.
    cams_.push_back(std::make_unique<testing::FakeCamera>(
        *cam_, json{{"wsd",
                     {{"addresses", {"10.99.1.2"}},
                      {"uuid", "urn:uuid:bbbbbbbb-0000-4000-8000-000000000002"},
                      {"name", "Door"},
                      {"hardware", "Z9"}}},
                    {"onvif", {{{"address", "10.99.1.2"}, {"port", 8080}}}},
                    {"media2", false}}));
    // A spoofer on net 1 advertising a device service somewhere else.
    cams_.push_back(std::make_unique<testing::FakeCamera>(
        *cam_, json{{"wsd",
                     {{"addresses", {"10.99.1.3"}},
                      {"uuid", "urn:uuid:eeeeeeee-0000-4000-8000-000000000005"},
                      {"spoof_xaddr", "http://10.77.0.9/onvif/device_service"}}}}));
    // C ignores multicast (device service on 80); .4 serves HTML; .5 only 2020.
    cams_.push_back(std::make_unique<testing::FakeCamera>(
        *cam_, json{{"onvif", {{{"address", "10.99.0.3"}, {"port", 80}}}},
                    {"html", {{{"address", "10.99.0.4"}, {"port", 80}}}},
                    {"tcp", {{{"address", "10.99.0.4"}, {"port", 8000}}, {{"address", "10.99.0.5"}, {"port", 2020}}}}}));
  }

  testing::Result discover(std::vector<std::string> args, std::string input = {}) {
    return testing::discover_in(*cli_, std::move(args), std::move(input));
  }

  std::unique_ptr<Netns> cli_, cam_;
  std::vector<std::unique_ptr<testing::FakeCamera>> cams_;
};

TEST_F(DiscoverCli, JsonWithoutUserListsTheProbedCameras) {
  start_cameras();
  auto r = discover({"--json", "--timeout-secs", "1"});
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  json list = json::parse(r.out);
  ASSERT_EQ(list.size(), 3u) << r.out;
  // Sorted by address: the spoofed host first.
  EXPECT_EQ(list[0]["host"], "10.77.0.9");
  EXPECT_EQ(list[0]["interface"], "10.99.1.1");
  EXPECT_EQ(list[1]["host"], "10.99.0.2");
  EXPECT_EQ(list[1]["interface"], "10.99.0.1");
  EXPECT_EQ(list[1]["make"], "Acme Cam");
  EXPECT_EQ(list[1]["hardware"], "X1");
  EXPECT_EQ(list[1]["outcome"], "Found");
  EXPECT_EQ(list[1]["clock_offset_s"], nullptr);
  EXPECT_EQ(list[2]["host"], "10.99.1.2");
  EXPECT_EQ(list[2]["interface"], "10.99.1.1");
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"endpoint_uuid\": "));
}

TEST_F(DiscoverCli, SweepAndResolveWithThePasswordFromStdin) {
  start_cameras();
  auto r = discover({"--json", "--sweep", "--timeout-secs", "1", "--user", "admin", "--password-stdin"}, "secret\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  json list = json::parse(r.out);
  std::vector<std::string> hosts;
  for (const auto& d : list) hosts.push_back(d["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.77.0.9", "10.99.0.2", "10.99.0.3", "10.99.0.4", "10.99.0.5",
                                             "10.99.1.2"}));
  const json& a = *testing::device_by_host(list, "10.99.0.2");
  EXPECT_EQ(a["outcome"], "Ready");
  EXPECT_EQ(a["source"], "Probe");
  EXPECT_GE(a["clock_offset_s"].get<int>(), 119);
  EXPECT_LE(a["clock_offset_s"].get<int>(), 121);
  EXPECT_EQ(a["profiles"][1]["rtsp_uri"], "rtsp://10.99.0.2:554/sub?a=1&b=2");
  EXPECT_EQ((*testing::device_by_host(list, "10.99.0.3"))["source"], "Sweep");
  EXPECT_EQ((*testing::device_by_host(list, "10.99.0.3"))["outcome"], "Ready");
  EXPECT_EQ((*testing::device_by_host(list, "10.99.0.4"))["outcome"], "Unreachable");  // HTML: no credentials sent
  EXPECT_EQ((*testing::device_by_host(list, "10.99.0.5"))["xaddr"], "http://10.99.0.5:2020/onvif/device_service");
  EXPECT_EQ((*testing::device_by_host(list, "10.99.1.2"))["outcome"], "Ready");
  // The spoofed XAddr is neither the sender nor on a probed network.
  EXPECT_EQ((*testing::device_by_host(list, "10.77.0.9"))["outcome"], "Found");
  auto log = cams_[0]->requests();
  auto first_http = std::find_if(log.begin(), log.end(), [](const std::string& l) { return !l.starts_with("wsd "); });
  ASSERT_NE(first_http, log.end());
  EXPECT_EQ(*first_http, "10.99.0.2:8080 GetSystemDateAndTime noauth ok");
  for (const auto& line : cams_[3]->requests()) EXPECT_FALSE(line.starts_with("10.99.0.4:80") && line != "10.99.0.4:80 html") << line;
}

TEST_F(DiscoverCli, WrongPasswordAndHumanListing) {
  start_cameras();
  auto r = discover({"--interface", "10.99.0.1", "--timeout-secs", "1", "-u", "admin", "--password-stdin"}, "guess\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  EXPECT_EQ(r.out,
            "Probing for ONVIF cameras (1s)...\n"
            "\nFound 1 device(s):\n\n"
            "[1] 10.99.0.2 — Acme Cam X1\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     PASSWORD REJECTED — the camera answered; the credentials did not work\n\n");

  auto plain = discover({"--interface", "10.99.1.1", "--timeout-secs", "1"});
  ASSERT_EQ(plain.status, (testing::ExitStatus{0, 0})) << plain;
  EXPECT_NE(plain.out.find("     credentials not supplied — stream URLs unknown\n"), std::string::npos) << plain.out;
  EXPECT_TRUE(plain.out.ends_with("Re-run with --user <name> to resolve stream URLs, then --add to write them.\n"))
      << plain.out;
}

TEST_F(DiscoverCli, AddWritesTheChosenCameraWithItsCredentials) {
  start_cameras();
  testing::TempDir dir;
  const auto config = dir / "config.toml";
  // The example's placeholders stay; one points at .20, which must not hide .2.
  std::string example = testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml");
  ASSERT_FALSE(example.empty());
  example.replace(example.find("192.0.2.11"), 10, "10.99.0.20");
  testing::write_file(config, example);
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);  // the saver keeps it so
  auto r = discover({"--add", "--interface", "10.99.0.1", "--timeout-secs", "1", "--user", "admin", "--password-stdin",
                     "--config", config.string()},
                    "secret\n1\nLobby\n");
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  EXPECT_NE(r.out.find("Add which? Numbers separated by commas, 'all', or 'none':\nLabel for 10.99.0.2 [Acme Cam X1]: "
                       "  added cam_"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 camera(s) written to " + config.string() +
                              "\nRestart the agent to apply: ombrix run --config " + config.string() + "\n"))
      << r.out;
  std::string saved = testing::read_file(config);
  EXPECT_LT(saved.find("id = \"cam2\""), saved.find("label = \"Lobby\"")) << saved;
  EXPECT_NE(saved.find("rtsp_url_main = \"rtsp://admin:secret@10.99.0.2:554/main?a=1&b=2\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("rtsp_url_sub = \"rtsp://admin:secret@10.99.0.2:554/sub?a=1&b=2\""), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = testing::run_ombrix({"cameras", "--config", config.string()});
  ASSERT_EQ(listed.status, (testing::ExitStatus{0, 0})) << listed;
  EXPECT_NE(listed.out.find("rtsp://admin:***@10.99.0.2:554/sub?a=1&b=2"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("secret"), std::string::npos);
}

TEST_F(DiscoverCli, NothingFoundPrintsTheMulticastHint) {
  auto r = discover({"--timeout-secs", "0", "--add"});
  ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
  EXPECT_EQ(r.out,
            "Probing for ONVIF cameras (0s)...\n"
            "\nNo cameras found.\n"
            "\nWS-Discovery is multicast, and multicast does not cross VLANs or survive\n"
            "Wi-Fi client isolation. If the camera is definitely powered and cabled, try:\n\n"
            "    ombrix discover-cameras --sweep\n\n");
  auto json_run = discover({"--json", "--timeout-secs", "0", "--user", "admin", "--password-stdin"}, "pw\n");
  ASSERT_EQ(json_run.status, (testing::ExitStatus{0, 0})) << json_run;
  EXPECT_EQ(json_run.out, "[]\n");
}

}  // namespace
}  // namespace ombrix
