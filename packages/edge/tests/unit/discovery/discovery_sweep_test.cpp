#include <gtest/gtest.h>

#include "base/log.hpp"
#include "discovery/sweep.hpp"
#include "platform/interfaces.hpp"

namespace ombrix::discovery {
namespace {

// make_address_v4 throws on malformed text, so a typo in a case fails the test instead of passing
// silently.
address_v4 sweep_ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

TEST(HostsInNetwork, HostListsAndLimits) {
  struct Case {
    const char* local;
    const char* mask;
    std::size_t size;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"10.99.0.7", "255.255.255.0", 253, "10.99.0.1", "10.99.0.254"},
      {"10.99.0.1", "255.255.255.0", 253, "10.99.0.2", "10.99.0.254"},
      {"10.99.0.5", "255.255.255.252", 1, "10.99.0.6", "10.99.0.6"},
      {"10.99.0.6", "255.255.255.252", 1, "10.99.0.5", "10.99.0.5"},
      {"10.99.0.5", "255.255.255.254", 0, nullptr, nullptr},
      {"10.99.0.5", "255.255.255.255", 0, nullptr, nullptr},
      {"10.99.5.9", "255.255.252.0", 1021, "10.99.4.1", "10.99.7.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + "/" + c.mask);
    auto r = hosts_in_network(sweep_ip(c.local), sweep_ip(c.mask));
    // Alternative 0 of the result holds the host list and alternative 1 the refusal text, which is
    // printed if the call unexpectedly fails.
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    const auto& hosts = std::get<0>(r);
    ASSERT_EQ(hosts.size(), c.size);
    // The local address is never among the hosts, and the list comes back in ascending order.
    EXPECT_TRUE(std::find(hosts.begin(), hosts.end(), sweep_ip(c.local)) == hosts.end());
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
    if (c.size == 0) continue;
    EXPECT_EQ(hosts.front().to_string(), c.first);
    EXPECT_EQ(hosts.back().to_string(), c.last);
  }
}

TEST(HostsInNetwork, RefusedNetworks) {
  // The cap is on host count, not block size. A /22 has 1022 hosts and passes above, while a /21
  // has 2048 − 2 = 2046 and is refused. A /0 counts 2^32 − 2. Masks whose one-bits have gaps are
  // refused before any counting.
  const std::pair<const char*, const char*> cases[] = {
      {"255.255.248.0", "network /21 has 2046 host addresses, over the 1024 limit \u2014 refusing to sweep it"},
      {"0.0.0.0", "network /0 has 4294967294 host addresses, over the 1024 limit \u2014 refusing to sweep it"},
      {"255.0.255.0", "netmask 255.0.255.0 is not contiguous"},
      {"255.255.255.253", "netmask 255.255.255.253 is not contiguous"},
  };
  for (const auto& [mask, error] : cases) {
    auto r = hosts_in_network(sweep_ip("10.99.0.1"), sweep_ip(mask));
    ASSERT_EQ(r.index(), 1u) << mask;
    EXPECT_EQ(std::get<1>(r), error);
  }
}

TEST(DeviceServiceUrl, FirstServicePortWins) {
  // The port is not picked in list order: 8000 wins over an earlier 2020, and 80 wins over 8000.
  // Port 80 is omitted from the URL. A hit with only 554, or no ports at all, yields no URL.
  const std::pair<std::vector<std::uint16_t>, std::optional<std::string>> cases[] = {
      {{554}, std::nullopt},
      {{}, std::nullopt},
      {{80}, "http://10.99.0.3/onvif/device_service"},
      {{80, 8000}, "http://10.99.0.3/onvif/device_service"},
      {{554, 2020, 8000}, "http://10.99.0.3:8000/onvif/device_service"},
      {{554, 2020}, "http://10.99.0.3:2020/onvif/device_service"},
  };
  for (const auto& [ports, url] : cases) {
    EXPECT_EQ(device_service_url(SweepHit{ports, sweep_ip("10.99.0.3")}), url);
  }
}

TEST(MergeSweepHits, SkipsHostsAlreadyKnownByExactText) {
  std::vector<DiscoveredDevice> results(2);
  results[0].host = "10.99.0.2";
  results[0].xaddr = "http://10.99.0.2:8080/onvif/device_service";
  results[1].host = "cam.internal";  // a name does not hide the hit on its address
  const std::vector<std::pair<address_v4, std::vector<SweepHit>>> hits = {
      {sweep_ip("10.99.0.1"), {{{80, 554}, sweep_ip("10.99.0.2")}, {{554}, sweep_ip("10.99.0.3")}, {{8000}, sweep_ip("10.99.0.4")}}},
      // The same host seen through a second interface is kept once.
      {sweep_ip("10.99.1.1"), {{{554}, sweep_ip("10.99.0.3")}, {{2020}, sweep_ip("10.99.1.5")}}},
  };
  merge_sweep_hits(results, hits);
  // Two existing entries plus .0.3, .0.4 and .1.5 make five. New entries are appended in hit
  // order, and each records the interface address it was first seen through.
  ASSERT_EQ(results.size(), 5u);
  struct Want {
    const char* host;
    std::optional<std::string> xaddr;
    const char* iface;
  };
  const Want want[] = {{"10.99.0.3", std::nullopt, "10.99.0.1"},
                       {"10.99.0.4", "http://10.99.0.4:8000/onvif/device_service", "10.99.0.1"},
                       {"10.99.1.5", "http://10.99.1.5:2020/onvif/device_service", "10.99.1.1"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& d = results[2 + i];
    EXPECT_EQ(d.host, want[i].host);
    EXPECT_EQ(d.xaddr, want[i].xaddr);
    EXPECT_EQ(d.interface, want[i].iface);
    EXPECT_EQ(d.source, DiscoverySource::Sweep);
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Found);
    // Sweep entries carry none of the identity or clock fields that other discovery sources fill
    // in.
    EXPECT_FALSE(d.endpoint_uuid || d.make || d.hardware || d.clock_offset_s);
  }
}

TEST(LocalInterfaces, ListsIpv4WithoutLoopback) {
  // Reads the machine's own list; sends nothing.
  auto all = platform::ipv4_interface_addresses();
  // 0x7F000001 is 127.0.0.1. The raw platform list must include loopback, which makes the
  // filtering checks below meaningful.
  bool has_loopback = std::any_of(all.begin(), all.end(), [](const auto& e) { return e.address == 0x7F000001u; });
  EXPECT_TRUE(has_loopback);
  for (const auto& e : all) EXPECT_FALSE(e.name.empty());
  auto ifaces = local_ipv4_interfaces();
  // The discovery listers drop the whole 127/8 range by testing the first octet.
  for (const auto& a : ifaces) EXPECT_NE(a.to_uint() >> 24, 127u);
  // No two neighbouring entries are equal.
  EXPECT_TRUE(std::adjacent_find(ifaces.begin(), ifaces.end()) == ifaces.end());
  for (const auto& [a, m] : local_ipv4_networks()) EXPECT_NE(a.to_uint() >> 24, 127u);
}

}  // namespace
}  // namespace ombrix::discovery
