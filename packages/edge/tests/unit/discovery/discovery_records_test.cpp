#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/records.hpp"

namespace ombrix::discovery {
namespace {

DiscoveredDevice device(std::string host, std::optional<std::string> interface = std::nullopt) {
  DiscoveredDevice d;
  d.host = std::move(host);
  d.interface = std::move(interface);
  return d;
}

std::vector<std::string> sorted_hosts(std::vector<DiscoveredDevice> list) {
  std::stable_sort(list.begin(), list.end(), compare_devices_by_address);
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.host + (d.interface ? "@" + *d.interface : ""));
  return out;
}

TEST(DeviceOrder, IsNumericForIpv4ThenByTextAndStableForEqualHosts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_hosts({device("10.0.0.10"), device("10.0.0.2"), device("cam.local"), device("192.168.1.5")}),
            (V{"10.0.0.2", "10.0.0.10", "192.168.1.5", "cam.local"}));
  EXPECT_EQ(sorted_hosts({device("abc"), device("[fe80::1]"), device("10.0.0.1")}),
            (V{"10.0.0.1", "[fe80::1]", "abc"}));
  EXPECT_EQ(sorted_hosts({device("a"), device("255.255.255.255")}), (V{"255.255.255.255", "a"}));
  EXPECT_EQ(sorted_hosts({device("10.0.0.5", "10.0.0.9"), device("10.0.0.1"), device("10.0.0.5", "10.0.0.3")}),
            (V{"10.0.0.1", "10.0.0.5@10.0.0.9", "10.0.0.5@10.0.0.3"}));
  EXPECT_FALSE(compare_devices_by_address(device("10.0.0.5"), device("10.0.0.5")));
}

TEST(DeviceAddressKey, AcceptsOnlyStrictDottedQuads) {
  struct Case {
    std::string_view host;
    std::uint32_t key;
  };
  const Case cases[] = {
      {"10.0.0.2", 0x0A000002},   {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF}, {"192.168.1.20", 0xC0A80114},
      {"010.0.0.1", 0xFFFFFFFF},  {"10.0.0.01", 0xFFFFFFFF},
      {"10.0.0.1:80", 0xFFFFFFFF}, {"256.0.0.1", 0xFFFFFFFF},
      {"1.2.3", 0xFFFFFFFF},      {"1.2.3.4.5", 0xFFFFFFFF},
      {" 1.2.3.4", 0xFFFFFFFF},   {"1.2.3.4 ", 0xFFFFFFFF},
      {"0x1.2.3.4", 0xFFFFFFFF},  {"1..2.3", 0xFFFFFFFF},
      {"1000.2.3.4", 0xFFFFFFFF}, {"cam.local", 0xFFFFFFFF},
      {"", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto [key, text] = device_address_key(c.host);
    EXPECT_EQ(key, c.key) << c.host;
    EXPECT_EQ(text, c.host);
  }
}

TEST(DeviceDisplayName, CountsPresenceNotEmptiness) {
  struct Case {
    std::optional<std::string> make, hardware;
    std::string expected;
  };
  const Case cases[] = {
      {"Acme", "Acme", "Acme"},
      {"Acme", "acme", "Acme acme"},
      {std::nullopt, "X1", "X1"},
      {"Acme", std::nullopt, "Acme"},
      {std::nullopt, std::nullopt, "unknown device"},
      {"", std::nullopt, ""},
      {"", "X1", " X1"},
  };
  for (const auto& c : cases) {
    DiscoveredDevice d = device("10.0.0.1");
    d.make = c.make;
    d.hardware = c.hardware;
    EXPECT_EQ(device_display_name(d), c.expected);
  }
}

TEST(DeviceIdentity, PrefersAPresentEndpointEvenWhenEmpty) {
  DiscoveredDevice d = device("10.0.0.1");
  EXPECT_EQ(device_identity(d), "10.0.0.1");
  d.endpoint_uuid = "urn:uuid:1";
  EXPECT_EQ(device_identity(d), "urn:uuid:1");
  d.endpoint_uuid = "";
  EXPECT_EQ(device_identity(d), "");
}

TEST(DeviceJson, WritesEveryKeyInFieldOrderWithNulls) {
  DiscoveredDevice fresh = device("10.0.0.7", "10.0.0.1");
  fresh.source = DiscoverySource::Sweep;
  EXPECT_EQ(to_json(fresh).dump(2), R"({
  "endpoint_uuid": null,
  "xaddr": null,
  "host": "10.0.0.7",
  "make": null,
  "hardware": null,
  "interface": "10.0.0.1",
  "source": "Sweep",
  "outcome": "Found",
  "profiles": [],
  "clock_offset_s": null
})");

  DiscoveredDevice ready = device("10.0.0.8");
  ready.endpoint_uuid = "urn:uuid:x";
  ready.xaddr = "http://10.0.0.8/onvif/device_service";
  ready.make = "Acme";
  ready.hardware = "X1";
  ready.outcome = DiscoveryOutcome::Ready;
  ready.clock_offset_s = -61;
  ready.profiles = {{"p1", "main", 1920, 1080, "rtsp://10.0.0.8/1"}, {"p2", std::nullopt, 0, 0, std::nullopt}};
  EXPECT_EQ(to_json(ready).dump(), R"({"endpoint_uuid":"urn:uuid:x","xaddr":"http://10.0.0.8/onvif/device_service",)"
                                   R"("host":"10.0.0.8","make":"Acme","hardware":"X1","interface":null,)"
                                   R"("source":"Probe","outcome":"Ready","profiles":[{"token":"p1","name":"main",)"
                                   R"("width":1920,"height":1080,"rtsp_uri":"rtsp://10.0.0.8/1"},{"token":"p2",)"
                                   R"("name":null,"width":0,"height":0,"rtsp_uri":null}],"clock_offset_s":-61})");
  EXPECT_EQ(to_string(DiscoveryOutcome::AuthFailed), "AuthFailed");
  EXPECT_EQ(to_string(DiscoveryOutcome::NoProfiles), "NoProfiles");
  EXPECT_EQ(to_string(DiscoveryOutcome::Unreachable), "Unreachable");
}

}  // namespace
}  // namespace ombrix::discovery
