#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "discovery/console.hpp"

namespace ombrix::discovery {
namespace {

StreamProfile profile(std::string token, std::uint32_t w, std::uint32_t h, std::optional<std::string> uri) {
  StreamProfile p;
  p.token = std::move(token);
  p.name = p.token;
  p.width = w;
  p.height = h;
  p.rtsp_uri = std::move(uri);
  return p;
}

DiscoveredDevice dev(std::string host, DiscoveryOutcome outcome) {
  DiscoveredDevice d;
  d.host = std::move(host);
  d.interface = "10.99.0.1";
  d.outcome = outcome;
  return d;
}

TEST(DiscoveryListing, GoldenForEveryOutcome) {
  std::vector<DiscoveredDevice> list;
  auto ready = dev("10.99.0.2", DiscoveryOutcome::Ready);
  ready.make = "Acme";
  ready.hardware = "X1";
  ready.profiles = {profile("main", 1920, 1080, "rtsp://admin:secret@10.99.0.2:554/main"),
                    profile("sub", 640, 480, "rtsp://10.99.0.2:554/sub"),
                    profile("main2", 1920, 1080, "rtsp://10.99.0.2:554/main2")};
  ready.clock_offset_s = 61;
  list.push_back(ready);
  auto single = dev("10.99.0.3", DiscoveryOutcome::Ready);
  single.profiles = {profile("only", 640, 360, std::nullopt)};
  single.clock_offset_s = 60;
  list.push_back(single);
  auto square = dev("10.99.0.4", DiscoveryOutcome::Ready);
  square.profiles = {profile("s", 480, 480, "rtsp://h/s"), profile("m", 1280, 720, "rtsp://h/m")};
  square.clock_offset_s = -61;
  list.push_back(square);
  auto sweep = dev("10.99.0.5", DiscoveryOutcome::AuthFailed);
  sweep.source = DiscoverySource::Sweep;
  list.push_back(sweep);
  auto evil = dev("10.99.0.6", DiscoveryOutcome::NoProfiles);
  evil.make = "Cam\x1b[2J";  // a scope can decode to ESC
  list.push_back(evil);
  auto down = dev("10.99.0.7", DiscoveryOutcome::Unreachable);
  down.interface.reset();
  list.push_back(down);
  list.push_back(dev("10.99.0.8", DiscoveryOutcome::Found));

  std::ostringstream out;
  print_discovery_results(list, true, out);
  EXPECT_EQ(out.str(),
            "\nFound 7 device(s):\n\n"
            "[1] 10.99.0.2 — Acme X1\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     sub  640x480  rtsp://10.99.0.2:554/sub\n"
            "     WARN sub-stream exceeds 640x360 — roughly doubles the upload\n"
            "          budget this system is sized for. Fix it in the camera.\n"
            "     main 1920x1080  rtsp://10.99.0.2:554/main2\n"
            "     WARN camera clock is 61s off this machine; its recordings will be misstamped by the same amount\n"
            "\n"
            "[2] 10.99.0.3 — unknown device\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     sub  640x360  (no URI)\n"
            "     main (none — single profile, so no local HD evidence buffer)\n"
            "\n"
            "[3] 10.99.0.4 — unknown device\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     sub  480x480  rtsp://h/s\n"
            "     main 1280x720  rtsp://h/m\n"
            "     WARN camera clock is -61s off this machine; its recordings will be misstamped by the same amount\n"
            "\n"
            "[4] 10.99.0.5 — unknown device\n"
            "     via port scan (unconfirmed — may not be a camera) on 10.99.0.1\n"
            "     PASSWORD REJECTED — the camera answered; the credentials did not work\n"
            "\n"
            "[5] 10.99.0.6 — Cam\\u{1b}[2J\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     ONVIF media incomplete — authenticated, but exposes no usable profile\n"
            "     Enter the URL by hand: ombrix add-camera -l \"...\" -u rtsp://...\n"
            "\n"
            "[6] 10.99.0.7 — unknown device\n"
            "     via ONVIF probe\n"
            "     no ONVIF service answered\n"
            "\n"
            "[7] 10.99.0.8 — unknown device\n"
            "     via ONVIF probe on 10.99.0.1\n"
            "     found, not resolved\n"
            "\n");

  // A printed URI never shows a password.
  list[0].profiles = {profile("sub", 640, 360, "rtsp://admin:secret@10.99.0.2/sub")};
  std::ostringstream masked;
  print_discovery_results({list[0], list[6]}, false, masked);
  EXPECT_NE(masked.str().find("     sub  640x360  rtsp://admin:***@10.99.0.2/sub\n"), std::string::npos);
  EXPECT_NE(masked.str().find("     credentials not supplied — stream URLs unknown\n"), std::string::npos);
}

TEST(DiscoveryListing, SaysWhyADeviceStayedUnresolvedAndWhatACapCut) {
  // The outcome's own line, then the reason.
  const std::string off = "     an address it names is not on a probed network (or is this machine's own); no "
                          "credentials sent there\n";
  const std::tuple<DiscoveryOutcome, Unresolved, std::string> cases[] = {
      {DiscoveryOutcome::Found, Unresolved::OffNetwork, "     found, not resolved\n" + off},
      {DiscoveryOutcome::Found, Unresolved::RunDeadline, "     found, not resolved\n     cut off by the run's deadline\n"},
      {DiscoveryOutcome::Found, Unresolved::DeviceBudget,
       "     found, not resolved\n     answered too slowly while others waited; gave up on it\n"},
      {DiscoveryOutcome::Found, Unresolved::NotTried,
       "     found, not resolved\n     not tried before the run's deadline\n"},
      {DiscoveryOutcome::Unreachable, Unresolved::OffNetwork, "     no ONVIF service answered\n" + off},
      {DiscoveryOutcome::Unreachable, Unresolved::NotOnvif,
       "     no ONVIF service answered\n     it answered, but not as an ONVIF device; no credentials sent\n"},
  };
  for (const auto& [outcome, why, lines] : cases) {
    auto d = dev("10.99.0.8", outcome);
    d.unresolved = why;
    std::ostringstream out;
    print_discovery_results({d}, true, out);
    EXPECT_EQ(out.str(), std::string("\nFound 1 device(s):\n\n[1] 10.99.0.8 — unknown device\n"
                                     "     via ONVIF probe on 10.99.0.1\n") +
                             lines + "\n");
  }
  // Another host answered with its endpoint address: said with or without credentials.
  const std::string shared = "     WARN 10.99.0.30, 10.99.0.31 also answered with this device's endpoint address, each "
                             "for itself:\n          one of them copied it. Check which is the camera, then add it by "
                             "hand:\n          ombrix add-camera -l \"...\" -u rtsp://...\n";
  for (bool credentials : {true, false}) {
    auto d = dev("10.99.0.8", DiscoveryOutcome::Found);
    d.shares_id_with = {"10.99.0.30", "10.99.0.31"};
    if (credentials) d.unresolved = Unresolved::SharedId;
    std::ostringstream out;
    print_discovery_results({d}, credentials, out);
    EXPECT_EQ(out.str(), "\nFound 1 device(s):\n\n[1] 10.99.0.8 — unknown device\n     via ONVIF probe on 10.99.0.1\n" +
                             std::string(credentials ? "     found, not resolved\n     another host answers as this "
                                                       "device; no credentials sent to either\n"
                                                     : "     credentials not supplied — stream URLs unknown\n") +
                             shared + "\n");
  }

  std::ostringstream none, both;
  print_discovery_notes(0, 0, none);
  EXPECT_EQ(none.str(), "");
  print_discovery_notes(3, 1200, both);
  EXPECT_EQ(both.str(),
            "Some discovery replies were ignored: too many came from one sender, named one host, or arrived\n"
            "in all. A camera may be missing from this list.\n"
            "The subnet sweep ran out of its time: 1200 host(s) were not tried.\n\n");
}

TEST(DiscoveryListing, PickStreamProfiles) {
  auto p = pick_stream_profiles({profile("a", 1920, 1080, {}), profile("b", 640, 480, {}), profile("c", 1920, 1080, {})});
  EXPECT_EQ(p.sub->token, "b");
  EXPECT_EQ(p.main->token, "c");
  p = pick_stream_profiles({profile("a", 640, 360, {}), profile("b", 640, 360, {})});
  EXPECT_EQ(p.sub->token, "a");
  EXPECT_FALSE(p.main);
  p = pick_stream_profiles({profile("a", 65536, 65536, {}), profile("b", 1, 1, {})});  // no 32-bit overflow
  EXPECT_EQ(p.main->token, "a");
  EXPECT_FALSE(pick_stream_profiles({}).sub);
}

TEST(DiscoveryJson, EmptyAndFull) {
  EXPECT_EQ(write_discovery_json({}), "[]");
  DiscoveredDevice d;
  d.endpoint_uuid = "urn:uuid:1";
  d.xaddr = "http://10.99.0.2/onvif/device_service";
  d.host = "10.99.0.2";
  d.interface = "10.99.0.1";
  d.outcome = DiscoveryOutcome::Ready;
  d.profiles = {profile("sub", 640, 360, std::nullopt)};
  d.profiles[0].name.reset();
  d.clock_offset_s = -3;
  EXPECT_EQ(write_discovery_json({d}), R"([
  {
    "endpoint_uuid": "urn:uuid:1",
    "xaddr": "http://10.99.0.2/onvif/device_service",
    "host": "10.99.0.2",
    "make": null,
    "hardware": null,
    "interface": "10.99.0.1",
    "source": "Probe",
    "outcome": "Ready",
    "profiles": [
      {
        "token": "sub",
        "name": null,
        "width": 640,
        "height": 360,
        "rtsp_uri": null
      }
    ],
    "clock_offset_s": -3
  }
])");
}

TEST(DiscoveryInput, PasswordFromStdin) {
  const std::pair<std::string, std::string> cases[] = {
      {"pw\r\n", "pw"}, {"pw\r\r\n", "pw"}, {" pw \n", " pw "}, {"", ""}, {"pw", "pw"}, {"first\nsecond\n", "first"}};
  for (const auto& [input, want] : cases) {
    std::istringstream in(input);
    EXPECT_EQ(read_password(true, in), want) << input;
  }
  std::istringstream bad("p\xFFw\n");
  EXPECT_THROW(read_password(true, bad), Error);
  // The same stream then gives the answers that follow the password.
  std::istringstream shared("secret\n1\n");
  EXPECT_EQ(read_password(true, shared), "secret");
  EXPECT_EQ(read_input_line(shared), "1");
  EXPECT_EQ(read_input_line(shared), std::nullopt);
}

TEST(DiscoveryAdd, ConsoleSafeUrlEncodesControlsAndBidiCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://10.99.0.2:554/sub?a=1&b=2", "rtsp://10.99.0.2:554/sub?a=1&b=2"},
      {"rtsp://h/a\xE2\x80\xAE" "b\xC2\x9B" "c", "rtsp://h/a%E2%80%AEb%C2%9Bc"},  // U+202E, U+009B
      {"rtsp://h/\x1b]0;x\x07\x7f\t", "rtsp://h/%1B]0;x%07%7F%09"},
      {"rtsp://h/\xE2\x81\xA6iso", "rtsp://h/%E2%81%A6iso"},                       // U+2066
      {"rtsp://h/caf\xC3\xA9 %41", "rtsp://h/caf\xC3\xA9 %41"},                  // kept as it is
      {"rtsp://h/\xFF\xC3", "rtsp://h/%FF%C3"},                                    // broken UTF-8
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(console_safe_url(url), want) << url;
}

TEST(DiscoveryAdd, EmbedRtspCredentials) {
  const std::tuple<const char*, OnvifCredentials, const char*> cases[] = {
      {"rtsp://old:pw@198.18.0.2:554/Streaming/101?x=@y", {"admin", "s3cr@t"},
       "rtsp://admin:s3cr%40t@198.18.0.2:554/Streaming/101?x=@y"},
      {"rtsp://h/s", {"a@b/c d", "p\xC3\xA4:ss"}, "rtsp://a%40b%2Fc%20d:p%C3%A4%3Ass@h/s"},
      {"no scheme here", {"u", "p"}, "no scheme here"},
      {"rtsp://h/", {"", ""}, "rtsp://:@h/"},
      {"rtsp://h", {"u-._~", "p"}, "rtsp://u-._~:p@h"},
  };
  for (const auto& [url, creds, want] : cases) EXPECT_EQ(embed_rtsp_credentials(url, creds), want) << url;
}

TEST(DiscoveryAdd, ChosenPositions) {
  const std::vector<std::size_t> candidates{0, 2};
  const std::pair<const char*, std::vector<std::size_t>> cases[] = {
      {" ALL ", {0, 2}}, {"All", {0, 2}},    {"None", {}}, {"", {}},     {"1, 3,,x,99", {0, 2}},
      {"0", {0}},        {"+3", {2}},        {"-1", {}},   {"2", {}},    {"3,3", {2}},
      {"3,1", {0, 2}},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(chosen_positions(answer, candidates), want) << answer;
}

TEST(DiscoveryAdd, NextAddableComparesHostsExactly) {
  Config config;
  CameraConfig cam;
  cam.id = "c1";
  cam.rtsp_url_sub = "rtsp://admin:pw@192.168.1.64:554/sub";
  config.cameras.push_back(cam);
  std::vector<DiscoveredDevice> list = {dev("192.168.1.64", DiscoveryOutcome::Ready),
                                        dev("192.168.1.6", DiscoveryOutcome::Ready),
                                        dev("192.168.1.7", DiscoveryOutcome::Found),
                                        dev("192.168.1.65", DiscoveryOutcome::Ready)};
  AddableState state{list, config};
  std::vector<std::size_t> got;
  while (auto next = next_addable_device(state)) got.push_back(next->first);
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(stream_url_host("rtsp://u:p@[fe80::1]:554/x"), "[fe80::1]");
  EXPECT_EQ(stream_url_host("rtsp://cam?x"), "cam");
}

}  // namespace
}  // namespace ombrix::discovery
