/*
 * Tests the WS-Discovery pieces. read_probe_datagram walks one reply datagram into ProbeMatch
 * records of XAddrs, Scopes and Address. probe_message builds the exact Probe request. MatchCaps
 * admits received matches under per-sender, per-host and per-interface caps, keeping a reserve for
 * hosts that answer for themselves. Fixture XML is read from the source tree, and
 * log::ScopedCapture collects log entries so tests can check what was dropped or warned about.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "discovery/wsdiscovery.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace ombrix::discovery {
namespace {

using Strings = std::vector<std::string>;

std::string fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() + "/packages/edge/tests/fixtures/wsd/" + name);
}

// Field order is XAddrs, Scopes, then the optional endpoint Address.
ProbeMatch match(Strings xaddrs, Strings scopes, std::optional<std::string> address) {
  return ProbeMatch{std::move(xaddrs), std::move(scopes), std::move(address)};
}

TEST(WsdReplyWalk, RealisticReplies) {
  const std::string acme = "urn:uuid:1b2c3d4e-0001-4000-8000-0000000000aa";
  EXPECT_EQ(read_probe_datagram(fixture("two_matches.xml")),
            (std::vector<ProbeMatch>{
                match({"http://10.99.0.2:8080/onvif/device_service"},
                      {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/Acme%20Cam",
                       "onvif://www.onvif.org/hardware/X1", "onvif://www.onvif.org/location/Lobby"},
                      acme),
                match({"http://10.99.0.3/onvif/device_service", "http://[fe80::3]/onvif/device_service"},
                      {"onvif://www.onvif.org/name/Door"}, "urn:uuid:1b2c3d4e-0002-4000-8000-0000000000bb"),
                // The walk keeps a repeated key; the task drops it.
                match({"http://10.99.0.9/onvif/device_service"}, {}, acme),
            }));

  // The capture must exist before the walk so that its debug entries about dropped entities are
  // recorded.
  log::ScopedCapture cap;
  // Unprefixed names; Address trimmed of line breaks, an empty second
  // Address keeps the first; tab + LF separate XAddrs; references resolved.
  EXPECT_EQ(read_probe_datagram(fixture("unprefixed.xml")),
            (std::vector<ProbeMatch>{match(
                {"http://10.99.0.5/onvif/device_service", "http://10.99.0.6/onvif/device_service"},
                {"onvif://www.onvif.org/name/A&B", "onvif://www.onvif.org/hardware/AAAX"},
                "urn:uuid:cafe0000-0000-4000-8000-000000000001")}));
  Strings dropped;
  for (const auto& e : cap.find("dropping an unresolvable XML entity")) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "ombrix::discovery::wsdiscovery");
    // Each drop entry carries the entity name as a field. XML predefines only five named entities,
    // so "nbsp" is unknown, and U+D800 is a surrogate, not a legal character.
    for (const auto& f : e.fields) dropped.push_back(f.value);
  }
  EXPECT_EQ(dropped, (Strings{"nbsp", "#xD800"}));

  // No ProbeMatch at all: the loose fields (any prefix) form one match.
  EXPECT_EQ(read_probe_datagram(fixture("no_probematch.xml")),
            (std::vector<ProbeMatch>{match({"http://10.99.0.7/onvif/device_service"},
                                           {"onvif://www.onvif.org/name/Loose"}, "urn:uuid:loose-0001")}));
}

TEST(WsdReplyWalk, EdgeCases) {
  const std::string x = "<XAddrs>http://h/d</XAddrs>";
  // "</d:ProbeMatch>" is 15 characters, so the substr below removes exactly the end tag.
  const std::string pm = "<d:ProbeMatch>" + x + "</d:ProbeMatch>";
  const ProbeMatch h = match({"http://h/d"}, {}, std::nullopt);
  struct Case {
    const char* name;
    std::string input;
    std::vector<ProbeMatch> want;
  };
  // XAddrs outside any ProbeMatch form one loose match, but only when no real match exists and
  // only if an XAddr is present. Element names are matched case-sensitively, and a mismatched tag
  // after a closed match keeps what came before it.
  const Case cases[] = {
      {"loose fields without XAddrs", "<r><Scopes>onvif://x/name/A</Scopes><Address>a</Address></r>", {}},
      {"ProbeMatch not closed", "<r>" + pm.substr(0, pm.size() - 15) + "</r>", {}},
      {"XAddrs after the last ProbeMatch are lost", "<r>" + pm + "<XAddrs>http://late/d</XAddrs></r>", {h}},
      {"empty ProbeMatch element has no effect", "<r><ProbeMatch/>" + x + "</r>", {h}},
      {"lower-case probematch is another element", "<r><probematch>" + x + "</probematch></r>", {h}},
      {"mismatched end tag after a closed match", "<r>" + pm + "<a></b></r>", {h}},
      {"nested element text counts as field text", "<r><XAddrs>http://a/<b>x</b>y</XAddrs></r>",
       {match({"http://a/xy"}, {}, std::nullopt)}},
      {"VT is not a separator", "<r><XAddrs>http://a\v http://b</XAddrs></r>",
       {match({"http://a\v", "http://b"}, {}, std::nullopt)}},
      {"NUL padding and a BOM", std::string("\xEF\xBB\xBF\0\0", 5) + "<r>" + x + "</r>" + std::string("\0\0", 2),
       {h}},
      {"invalid UTF-8 becomes U+FFFD", "<r><XAddrs>http://h/\xFF</XAddrs></r>",
       {match({"http://h/\xEF\xBF\xBD"}, {}, std::nullopt)}},
      {"CDATA is field text", "<r><XAddrs><![CDATA[http://h/d]]></XAddrs></r>", {h}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_probe_datagram(c.input), c.want) << c.name;

  log::ScopedCapture cap;
  // A truly unbalanced document yields no matches and logs a single warning.
  EXPECT_TRUE(read_probe_datagram("<r><ProbeMatch>" + x + "</r>").empty());
  EXPECT_EQ(cap.find("wsdiscovery reply is not well-formed XML").size(), 1u);
}

TEST(WsdReplyWalk, Helpers) {
  // The local name is the text after the last colon.
  EXPECT_EQ(xml_local_name("a:b:ProbeMatch"), "ProbeMatch");
  EXPECT_EQ(xml_local_name("XAddrs"), "XAddrs");
  EXPECT_EQ(probe_match_field("Address"), ProbeField::Address);
  // Field names are case-sensitive: "xaddrs" is not a field.
  EXPECT_EQ(probe_match_field("xaddrs"), ProbeField::None);
  Strings out{"kept"};
  // The literal is split into two strings because "\xA0d" would parse as a single hex escape. The
  // function appends without clearing out, splits on ASCII white space only, and keeps NBSP inside
  // a token.
  split_whitespace_list("  a\t\tb\r\n\fc \xC2\xA0" "d ", out);
  EXPECT_EQ(out, (Strings{"kept", "a", "b", "c", "\xC2\xA0" "d"}));
}

TEST(WsdProbe, MessageIsExact) {
  const std::string uuid = "0b6f1e2a-9c3d-4e5f-8a7b-1c2d3e4f5a6b";
  const std::string m = probe_message(uuid);
  // Pinning the length and the UUID's offset catches any byte-level drift in the template.
  EXPECT_EQ(m.size(), 707u);
  EXPECT_EQ(m.find(uuid), 270u);
  EXPECT_EQ(m,
            R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><SOAP-ENV:Header><wsa:MessageID>uuid:0b6f1e2a-9c3d-4e5f-8a7b-1c2d3e4f5a6b</wsa:MessageID><wsa:To SOAP-ENV:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action SOAP-ENV:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><d:Probe><d:Types xmlns:dn="http://www.onvif.org/ver10/network/wsdl">dn:NetworkVideoTransmitter</d:Types></d:Probe></SOAP-ENV:Body></SOAP-ENV:Envelope>)");
}

// A many-address flood: 90 senders of 16 matches each, every match naming a
// host other than its sender, then one camera answering for itself.
TEST(WsdMatchCaps, AFloodFromManyAddressesLeavesRoomForACameraAnsweringForItself) {
  const auto iface = boost::asio::ip::make_address_v4("10.99.1.1");
  // Packs octets 10.99.1.i into a 32-bit address.
  auto from = [](int i) { return boost::asio::ip::address_v4((10u << 24) | (99u << 16) | (1u << 8) | unsigned(i)); };
  log::ScopedCapture cap;
  MatchCaps caps;
  std::size_t taken = 0;
  for (int s = 0; s < 90; ++s) {
    for (int k = 0; k < 16; ++k) {
      const int i = s * 16 + k;
      // i % 5 names only hosts .10 to .14. The port 10000 + i makes every URL distinct, so only
      // the caps can reject a match.
      ProbeMatch m{{"http://10.99.1." + std::to_string(10 + i % 5) + ":" + std::to_string(10000 + i) + "/d"}, {}, {}};
      taken += caps.admit(m, from(100 + s), iface) ? 1 : 0;
    }
  }
  // Five named hosts of 16 matches each; the rest were cut per host.
  EXPECT_EQ(taken, 80u);
  // Although 1360 matches are cut per host, the warning is logged once.
  EXPECT_EQ(cap.find("too many discovery replies naming one host; ignoring the rest").size(), 1u);

  MatchCaps full;
  taken = 0;
  for (int s = 0; s < 90; ++s) {
    for (int k = 0; k < 16; ++k) {
      // Each sender names its own distinct host, 10.99.2.s, never itself, so matches fill the list
      // until only the reserve is left.
      ProbeMatch m{{"http://10.99.2." + std::to_string(s) + ":" + std::to_string(10000 + k) + "/d"}, {}, {}};
      taken += full.admit(m, from(100 + s), iface) ? 1 : 0;
    }
  }
  EXPECT_EQ(taken, kMaxMatchesPerInterface - kMatchesReservedForNewHosts);
  // In the reserve, only hosts answering for themselves.
  EXPECT_FALSE(full.admit(ProbeMatch{{"http://10.99.1.250/d"}, {}, {}}, from(251), iface));
  // Sender .2 names its own address, so the reserve admits it, twice on different ports.
  EXPECT_TRUE(full.admit(ProbeMatch{{"http://10.99.1.2:8080/d"}, {}, {}}, from(2), iface));
  EXPECT_TRUE(full.admit(ProbeMatch{{"http://10.99.1.2:8081/d"}, {}, {}}, from(2), iface));
  // The ignored count covers every refused flood match plus the refused claim from .251.
  EXPECT_EQ(full.ignored(), 90u * 16u - taken + 1u);
  EXPECT_EQ(cap.find("discovery reply list nearly full; taking only devices that name their own address").size(), 1u);
  // Per-sender warnings stop after a few senders; the cut is still counted.
  EXPECT_LE(cap.find("too many discovery replies from one sender; ignoring the rest").size(), kMaxSenderWarnings);
}

TEST(WsdMatchCaps, OneSenderAndOneHostAtMostSixteenAndTheListAtMostItsCap) {
  const auto iface = boost::asio::ip::make_address_v4("10.99.1.1");
  const auto one = boost::asio::ip::make_address_v4("10.99.1.66");
  MatchCaps caps;
  std::size_t taken = 0;
  // Sender and named host are the same, so the per-sender cap of 16 is what stops it. taken adds
  // the bool as 0 or 1.
  for (int i = 0; i < 40; ++i) {
    taken += caps.admit(ProbeMatch{{"http://10.99.1.66:" + std::to_string(9000 + i) + "/d"}, {}, {}}, one, iface);
  }
  EXPECT_EQ(taken, kMaxMatchesPerSender);
  MatchCaps many;
  taken = 0;
  for (unsigned i = 0; i < 2000; ++i) {
    // Every sender names itself: the reserve admits each once.
    const boost::asio::ip::address_v4 sender((10u << 24) | (98u << 16) | i);
    taken += many.admit(ProbeMatch{{"http://" + sender.to_string() + "/d"}, {}, {}}, sender, iface);
  }
  EXPECT_EQ(taken, kMaxMatchesPerInterface);
  // Every sender past the list cap is counted as ignored.
  EXPECT_EQ(many.ignored(), 2000u - kMaxMatchesPerInterface);
}

// What others say about a host never takes the host's own places.
TEST(WsdMatchCaps, AHostsOwnAnswerIsTakenWhateverOthersSaidAboutIt) {
  const auto iface = boost::asio::ip::make_address_v4("10.99.1.1");
  auto at = [](int i) { return boost::asio::ip::address_v4((10u << 24) | (99u << 16) | (1u << 8) | unsigned(i)); };
  auto url = [](int host, int port) {
    return "http://10.99.1." + std::to_string(host) + ":" + std::to_string(port) + "/onvif/device_service";
  };
  // One neighbour names the camera sixteen times, and once under the camera's own endpoint address.
  MatchCaps caps;
  // Sixteen claims from .30 use up the per-host places for camera .10. The extra claim from .31 is
  // dropped and never shows in the list.
  for (int port = 81; port <= 96; ++port) caps.admit(ProbeMatch{{url(10, port)}, {}, {}}, at(30), iface);
  caps.admit(ProbeMatch{{url(10, 97)}, {}, "urn:uuid:camera"}, at(31), iface);
  // The camera's own answer is still taken, despite the full host count and the endpoint address
  // that .31 already used.
  EXPECT_TRUE(caps.admit(ProbeMatch{{url(10, 8080)}, {}, "urn:uuid:camera"}, at(10), iface));
  EXPECT_TRUE(caps.admit(ProbeMatch{{url(10, 8081)}, {}, {}}, at(10), iface));
  auto list = caps.take();
  // take returns the matches in the order they were admitted: 16 claims, then the camera's two
  // answers.
  ASSERT_EQ(list.size(), 18u);
  EXPECT_EQ(list[16].match.xaddrs, (std::vector<std::string>{url(10, 8080)}));  // in the claim's place
  EXPECT_EQ(list[16].from, at(10));

  // A neighbour answering for itself with the camera's endpoint address (the
  // camera's XAddr first) is kept beside the camera's own answer; repeats of
  // either, and claims with that address, are not.
  MatchCaps copied;
  const std::string id = "urn:uuid:copied";
  // Sender .30 appears in the second XAddr and is admitted. An identical repeat is refused.
  EXPECT_TRUE(copied.admit(ProbeMatch{{url(10, 8080), url(30, 8080)}, {}, id}, at(30), iface));
  EXPECT_FALSE(copied.admit(ProbeMatch{{url(10, 8080), url(30, 8080)}, {}, id}, at(30), iface));
  EXPECT_TRUE(copied.admit(ProbeMatch{{url(10, 8080)}, {}, id}, at(10), iface));
  EXPECT_FALSE(copied.admit(ProbeMatch{{url(10, 8080)}, {}, id}, at(10), iface));
  // A claim from .31 carrying the endpoint address already answered for is refused.
  EXPECT_FALSE(copied.admit(ProbeMatch{{url(10, 81)}, {}, id}, at(31), iface));
  list = copied.take();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].from, at(30));
  EXPECT_EQ(list[1].from, at(10));
  // Refusals of repeats and duplicate-address claims do not raise the ignored count.
  EXPECT_EQ(copied.ignored(), 0u);

  // A fast flood that fills every place: 48 senders of 16, 256 naming themselves.
  MatchCaps flooded;
  std::size_t taken = 0;
  for (int s = 0; s < 48; ++s) {
    // Each of senders .100 to .147 names itself 16 times.
    for (int k = 0; k < 16; ++k) taken += flooded.admit(ProbeMatch{{url(100 + s, 10000 + k)}, {}, {}}, at(100 + s), iface);
  }
  for (unsigned i = 0; i < 256; ++i) {
    const boost::asio::ip::address_v4 self((10u << 24) | (99u << 16) | (2u << 8) | i);
    taken += flooded.admit(ProbeMatch{{"http://" + self.to_string() + "/d"}, {}, {}}, self, iface);
  }
  EXPECT_EQ(taken, kMaxMatchesPerInterface);
  // A forger's second word on itself, and its claims, make room for a camera answering late.
  EXPECT_FALSE(flooded.admit(ProbeMatch{{url(20, 1)}, {}, {}}, at(21), iface));
  EXPECT_TRUE(flooded.admit(ProbeMatch{{url(2, 8080)}, {}, {}}, at(2), iface));
  list = flooded.take();
  EXPECT_EQ(list.size(), kMaxMatchesPerInterface);
  EXPECT_EQ(list.back().from, at(2));
  // Sender .147 (s = 47) keeps 15 of its 16 answers, so the late camera's place came from one of
  // that flood sender's repeated self-answers.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const ReceivedMatch& m) { return m.from == at(147); }), 15);
  EXPECT_EQ(flooded.ignored(), 2u);
}

}  // namespace
}  // namespace ombrix::discovery
