// A fake ONVIF camera for the network-namespace tests, driven by a JSON
// scenario file (argv[1]):
// - a WS-Discovery responder on 0.0.0.0:3702 that joins 239.255.255.250 on
//   the interfaces of its addresses and answers a Probe for
//   NetworkVideoTransmitter unicast with a ProbeMatches document naming the
//   address it has on the interface that received the Probe;
// - SOAP device/media services over HTTP that serve GetSystemDateAndTime
//   without authentication (its clock = real clock + skew_s) and check the
//   WS-Security digest and the Created time (within 5 s of its own clock) of
//   every other request, recomputed here independently of the agent's code;
// - plain TCP listeners (accept and close) and HTML listeners (a 404 page,
//   or by their "status" a 200 login page or a 302 redirect);
// - claims and forged replies about other hosts, and replies from each of its
//   own addresses (see the scenario's fields).
// Every request is logged as "<local address:port> <action> <auth|noauth>
// <verdict>" to the scenario's log file. Prints READY once every socket is
// bound; exits on SIGTERM or after lifetime_s.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// One socket the camera binds, at an exact address and port from the scenario. Status is read only
// for HTML listeners: 200 gives a login page, 302 a redirect, and any other value the 404 page.
struct Listener {
  std::string address;
  int port = 0;
  int status = 404;  // of an HTML listener
};

// Replies from `count` addresses <net>.<first + k>, which no host of the
// namespace holds, each naming itself in `matches` matches.
struct Forged {
  std::string net;
  int first = 0;
  int count = 0;
  // How many matches each forged datagram carries. Match m names port 8000 + m at the forged
  // address, so with net N, first 5, count 2 and matches 2 the datagrams come from N.5 and N.6,
  // each naming ports 8000 and 8001.
  int matches = 1;
};

// Every knob that load reads from the scenario JSON. Each default here is what a missing key
// leaves in place. The one instance lives in g, is assigned in main before any thread starts, and
// is only read afterwards, so the threads share it without a lock.
struct Scenario {
  std::string log_path;
  int lifetime_s = 60;
  // WS-Discovery
  std::vector<std::string> wsd_addresses;  // advertised addresses, one per interface
  // "every" answers each Probe, "first" only the first one seen, and "none" never sends the
  // camera's own reply, though a claims datagram may still go out.
  std::string answer = "every";            // every | first | none
  // Sends the camera's own reply twice in a row.
  bool duplicate = false;
  // Sends a non-XML datagram just before the real reply.
  bool garbage = false;
  std::string uuid = "urn:uuid:00000000-0000-4000-8000-000000000001";
  // Written raw into the name scope, so it must already be percent-encoded, as the default is.
  std::string name = "Acme%20Cam";
  std::string hardware = "X1";
  // Port of the real XAddr, joined to the address held on the interface that received the Probe.
  int xaddr_port = 8080;
  std::string spoof_xaddr;  // advertised instead of the real XAddr
  // A flood: after its own answer, this many further distinct matches (100 a
  // datagram), device services at <flood_net>.100-249 on ports from 10000.
  int flood = 0;
  std::string flood_net;
  // With these, the flood goes out 16 matches a datagram, each datagram from
  // the next of these addresses (all of this namespace).
  std::vector<std::string> flood_sources;
  bool per_listener = false;  // one match per ONVIF listener instead of one
  bool each_own = false;      // one reply per ONVIF listener, sent from its address
  int reply_delay_ms = 0;     // before answering a Probe
  // Listed in order ahead of the real XAddr, separated by spaces.
  std::vector<std::string> xaddr_prefix;  // XAddrs listed before the real one
  // One datagram of matches naming <claims_host>:<port> for each port, from
  // this responder's address, before its own reply; the first with claims_uuid.
  std::string claims_host, claims_uuid;
  // Filled from an inclusive [low, high] pair, so [80, 82] yields three ports and three matches.
  std::vector<int> claims_ports;
  std::vector<Forged> forged;  // sent once, at the first Probe
  // SOAP
  std::vector<Listener> onvif, tcp, html;
  std::string user = "admin", password = "secret";
  // Added to the real clock, both in the GetSystemDateAndTime answer and in the window that
  // Created must fall within.
  long skew_s = 0;
  std::string auth_failure = "401";  // 401 | fault
  bool media2 = true;
  bool empty_profiles = false;
  bool services_500 = false;
  // The count runs across all GetStreamUri calls on all listeners, so 2 fails only the second such
  // call overall.
  int stream_uri_fail = 0;  // 1-based profile number answered with a 500
  // Compared with the local name of the request's first body element, e.g. GetProfiles.
  std::string stall;        // action whose answer is delayed 8 s
  std::string media_base;   // GetServices names the media services here ("http://host:port")
  int delay_ms = 0;         // before every SOAP answer
  int extra_profiles = 0;   // small profiles beyond main and sub
  std::string stream_suffix;  // appended to every stream URI's path, raw
};

// Reads the array under key into Listeners. Address and port are required (at() throws when they
// are absent), and status defaults to 404. An absent key gives an empty list, so that kind of
// listener opens no socket.
std::vector<Listener> listeners(const json& j, const char* key) {
  std::vector<Listener> out;
  if (!j.contains(key)) return out;
  for (const auto& l : j[key]) {
    out.push_back({l.at("address").get<std::string>(), l.at("port").get<int>(), l.value("status", 404)});
  }
  return out;
}

// Any parse error or missing required field throws out of main uncaught, so the process ends
// before READY. Without a "wsd" object, wsd_addresses stays empty and start_wsd opens nothing.
Scenario load(const std::string& path) {
  std::ifstream in(path);
  json j = json::parse(in);
  Scenario s;
  s.log_path = j.value("log", "");
  s.lifetime_s = j.value("lifetime_s", 60);
  if (j.contains("wsd")) {
    const json& w = j["wsd"];
    for (const auto& a : w.at("addresses")) s.wsd_addresses.push_back(a.get<std::string>());
    s.answer = w.value("answer", s.answer);
    s.duplicate = w.value("duplicate", false);
    s.garbage = w.value("garbage", false);
    s.uuid = w.value("uuid", s.uuid);
    s.name = w.value("name", s.name);
    s.hardware = w.value("hardware", s.hardware);
    s.xaddr_port = w.value("xaddr_port", s.xaddr_port);
    s.spoof_xaddr = w.value("spoof_xaddr", "");
    s.flood = w.value("flood", 0);
    s.flood_net = w.value("flood_net", "");
    if (w.contains("flood_sources")) {
      for (const auto& a : w["flood_sources"]) s.flood_sources.push_back(a.get<std::string>());
    }
    s.per_listener = w.value("per_listener", false);
    s.each_own = w.value("each_own", false);
    s.reply_delay_ms = w.value("reply_delay_ms", 0);
    if (w.contains("xaddr_prefix")) s.xaddr_prefix = w["xaddr_prefix"].get<std::vector<std::string>>();
    if (w.contains("claims")) {
      const json& c = w["claims"];
      s.claims_host = c.at("host").get<std::string>();
      s.claims_uuid = c.value("uuid", "");
      // ports is a two-element inclusive range, low then high. A high below low yields no ports,
      // and then no claims datagram is sent.
      for (int p = c.at("ports")[0].get<int>(); p <= c.at("ports")[1].get<int>(); ++p) s.claims_ports.push_back(p);
    }
    if (w.contains("forged")) {
      for (const auto& f : w["forged"]) {
        s.forged.push_back({f.at("net").get<std::string>(), f.at("first").get<int>(), f.at("count").get<int>(),
                            f.value("matches", 1)});
      }
    }
  }
  s.onvif = listeners(j, "onvif");
  s.tcp = listeners(j, "tcp");
  s.html = listeners(j, "html");
  s.user = j.value("user", s.user);
  s.password = j.value("password", s.password);
  // The 0L default makes the value read as a long, matching skew_s.
  s.skew_s = j.value("skew_s", 0L);
  s.auth_failure = j.value("auth_failure", s.auth_failure);
  s.media2 = j.value("media2", true);
  s.empty_profiles = j.value("empty_profiles", false);
  s.services_500 = j.value("services_500", false);
  s.stream_uri_fail = j.value("stream_uri_fail", 0);
  s.stall = j.value("stall", "");
  s.media_base = j.value("media_base", "");
  s.delay_ms = j.value("delay_ms", 0);
  s.extra_profiles = j.value("extra_profiles", 0);
  s.stream_suffix = j.value("stream_suffix", "");
  return s;
}

// The scenario, assigned once in main before any thread exists and only read afterwards.
Scenario g;
// Serialises appends from the discovery thread and the per-connection threads so that log lines
// never interleave.
std::mutex g_log_mutex;

// Opens the log in append mode for each line and closes it when the function returns, while the
// lock is still held. Each line therefore reaches the file before the next begins, and a test can
// read the file at any time. An empty log path drops the line.
void log_request(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  if (g.log_path.empty()) return;
  std::ofstream out(g.log_path, std::ios::app);
  out << line << "\n";
}

// Prints errno's text, so callers failing for non-system reasons (parse_v4, start_wsd) set errno
// first. Exit code 2 is the same as the usage error's.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "fake_onvif_camera: " << what << ": " << std::strerror(errno) << std::endl;
  std::exit(2);
}

// Text that is not dotted IPv4 ends the process; it never returns an error to the caller.
in_addr parse_v4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    errno = EINVAL;
    die("bad address " + text);
  }
  return a;
}

std::string v4_text(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// ifindex of the interface that holds `addr`, or 0.
unsigned ifindex_of(in_addr addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // Both sides are in network byte order, so they compare without conversion. The first
    // interface holding the address wins.
    if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr.s_addr) {
      // if_nametoindex gives 0 on failure, which callers read as "no interface".
      index = if_nametoindex(i->ifa_name);
      break;
    }
  }
  freeifaddrs(list);
  return index;
}

std::string between(const std::string& text, const std::string& open_suffix, const std::string& close_suffix) {
  // The text of the first element whose local name ends `open_suffix`
  // (matched as ":Name" or "<Name"), up to the matching end tag.
  for (const std::string& lead : {":" + open_suffix, "<" + open_suffix}) {
    std::size_t at = text.find(lead);
    while (at != std::string::npos) {
      std::size_t after = at + lead.size();
      // A '>' or a space must follow the name, so a search for Username skips ":UsernameToken"
      // (next char 'T') and continues after it.
      if (after < text.size() && (text[after] == '>' || text[after] == ' ')) {
        std::size_t gt = text.find('>', after);
        std::size_t end = text.find(close_suffix, gt);
        // An unclosed open tag or a missing close tag returns empty, so a truncated document reads
        // as a missing element.
        if (gt == std::string::npos || end == std::string::npos) return {};
        // Backing up from the close suffix to its '<' drops the end tag's prefix. For
        // "<a:MessageID>uuid:x</a:MessageID>" with close "MessageID>", lt lands on "</a:" and the
        // result is "uuid:x".
        std::size_t lt = text.rfind('<', end);
        return text.substr(gt + 1, lt - gt - 1);
      }
      at = text.find(lead, after);
    }
  }
  return {};
}

// --- WS-Discovery --------------------------------------------------------------

std::string one_match(const std::string& uuid, const std::string& xaddr) {
  // One ProbeMatch with the given endpoint UUID and XAddrs text. The scenario's name and hardware
  // scopes appear in every match, forged and claim ones included.
  std::ostringstream o;
  o << "<d:ProbeMatch>"
    << "<wsa:EndpointReference><wsa:Address>" << uuid << "</wsa:Address></wsa:EndpointReference>"
    << "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
    << "<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" << g.name
    << " onvif://www.onvif.org/hardware/" << g.hardware << " onvif://www.onvif.org/location/Lobby</d:Scopes>"
    << "<d:XAddrs>" << xaddr << "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>"
    << "</d:ProbeMatch>";
  return o.str();
}

// Declared early for probe_matches; defined below.
std::string probe_matches_head(const std::string& relates_to);

// The camera's own reply. Its XAddr uses addr unless spoof_xaddr replaces it. per_listener ignores
// both and emits one match per ONVIF listener, with UUIDs suffixed -0, -1 and so on.
std::string probe_matches(const std::string& relates_to, const std::string& addr) {
  std::string xaddr = g.spoof_xaddr.empty()
                          ? "http://" + addr + ":" + std::to_string(g.xaddr_port) + "/onvif/device_service"
                          : g.spoof_xaddr;
  // Walking the prefix backwards while prepending keeps its order: prefix [A, B] gives "A B
  // <real>".
  for (auto it = g.xaddr_prefix.rbegin(); it != g.xaddr_prefix.rend(); ++it) xaddr = *it + " " + xaddr;
  std::ostringstream o;
  o << probe_matches_head(relates_to);
  if (g.per_listener) {
    for (std::size_t i = 0; i < g.onvif.size(); ++i) {
      o << one_match(g.uuid + "-" + std::to_string(i),
                     "http://" + g.onvif[i].address + ":" + std::to_string(g.onvif[i].port) + "/onvif/device_service");
    }
  } else {
    o << one_match(g.uuid, xaddr);
  }
  o << "</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return o.str();
}

// A ProbeMatches document around `matches`.
std::string probe_matches_of(const std::string& relates_to, const std::string& matches) {
  // Wraps prebuilt matches (forged, claims, per-listener) in the same head and tail as
  // probe_matches.
  return probe_matches_head(relates_to) + matches + "</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string probe_matches_head(const std::string& relates_to) {
  // Shared by every reply this process sends, so each ProbeMatches gets a distinct MessageID even
  // when several answer one Probe. setw(12) zero-pads it, e.g. 7 becomes 000000000007.
  static std::atomic<int> message{0};
  std::ostringstream o;
  // RelatesTo carries the Probe's MessageID, so the prober can tie each reply to its Probe. A
  // Probe without one gets an empty RelatesTo.
  o << R"(<?xml version="1.0" encoding="UTF-8"?>)"
    << R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")"
    << R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
    << R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
    << R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)"
    << "<SOAP-ENV:Header><wsa:MessageID>uuid:5f0c1d2e-0000-4000-8000-" << std::setw(12) << std::setfill('0')
    << ++message << "</wsa:MessageID>"
    << "<wsa:RelatesTo>" << relates_to << "</wsa:RelatesTo>"
    << "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
    << "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
    << "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches>";
  return o.str();
}

// Sends `body` to `to` from `source`, an address no interface here holds.
void send_forged(const std::string& body, const std::string& source, const sockaddr_in& to) {
  // A fresh socket for each datagram, because each forged reply needs its own bound source
  // address.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // beside the responder's own socket
  // IP_TRANSPARENT lets bind accept an address no local interface holds. Setting it needs
  // network-admin capability, and without it the process dies here.
  if (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) die("IP_TRANSPARENT");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Source port 3702, the same as replies from this responder's own socket.
  from.sin_port = htons(3702);
  from.sin_addr = parse_v4(source);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind " + source);
  (void)sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  close(fd);
}

// Runs forever on its own thread, reading the shared 3702 socket. by_ifindex maps each arrival
// interface to the address advertised there. For a Probe on one of those interfaces it sends, in
// order: the forged burst (first Probe only), a claims datagram, then either per-listener replies
// or the garbage, own reply, duplicate and flood datagrams.
void wsd_responder(int fd, std::map<unsigned, in_addr> by_ifindex) {
  // 64 KiB holds any UDP datagram, so a Probe is never truncated.
  std::vector<char> buf(65536);
  // Set once the first Probe on a known interface is handled. It limits answer "first" and the
  // forged burst to that Probe.
  bool answered = false;
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    // Receives the IP_PKTINFO data that start_wsd enabled on the socket.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
      // EINTR is retried; any other receive error ends the process.
      if (errno == EINTR) continue;
      die("recvmsg");
    }
    unsigned ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      // The pktinfo ifindex says which interface the datagram arrived on. Without it, ifindex
      // stays 0, which start_wsd never stores, so the datagram is ignored.
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    std::string probe(buf.data(), static_cast<std::size_t>(n));
    auto it = by_ifindex.find(ifindex);
    // A Probe is recognised by the Probe action text plus a Types element naming
    // NetworkVideoTransmitter. A Probe for other types, or without Types, is logged as "other" and
    // not answered.
    bool is_probe = probe.find("/discovery/Probe<") != std::string::npos &&
                    between(probe, "Types", "Types>").find("NetworkVideoTransmitter") != std::string::npos;
    // The socket sees every camera's group traffic in this namespace.
    if (it == by_ifindex.end()) continue;
    // Discovery log lines name the sender's address, unlike SOAP lines, which name the local
    // listener.
    log_request("wsd " + v4_text(from.sin_addr) + " " + (is_probe ? "probe" : "other"));
    if (!is_probe) continue;
    const std::string relates_to = between(probe, "MessageID", "MessageID>");
    // The forged burst goes out only before the first answer; later Probes get nothing forged.
    if (!g.forged.empty() && !answered) {
      for (const auto& f : g.forged) {
        for (int k = 0; k < f.count; ++k) {
          const std::string address = f.net + "." + std::to_string(f.first + k);
          std::string matches;
          for (int m = 0; m < f.matches; ++m) {
            std::ostringstream uuid;
            // Encodes the host number and match index zero-padded. With first + k = 7 and m = 2
            // this gives urn:uuid:f0000007-0000-4000-8000-000000000002.
            uuid << "urn:uuid:f0" << std::setw(6) << std::setfill('0') << f.first + k << "-0000-4000-8000-"
                 << std::setw(12) << std::setfill('0') << m;
            matches += one_match(uuid.str(), "http://" + address + ":" + std::to_string(8000 + m) + "/onvif/device_service");
          }
          // Unicast to the prober's own address and port, taken from the Probe.
          send_forged(probe_matches_of(relates_to, matches), address, from);
          // Paced, so that the receiver's buffer takes every datagram.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    }
    // With answer "first", the first Probe gets own = true and every later one own = false,
    // because answered is set regardless.
    const bool own = !(g.answer == "none" || (g.answer == "first" && answered));
    answered = true;
    // With no own reply and no claims, nothing more goes out for this Probe.
    if (!own && g.claims_ports.empty()) continue;
    // The delay comes after the forged burst and before both the claims and the own reply.
    if (g.reply_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g.reply_delay_ms));
    // Built from the address advertised on the arrival interface, so a camera with several
    // addresses names the one on the prober's network.
    std::string reply = probe_matches(relates_to, v4_text(it->second));
    auto send_from_address = [&](const std::string& body, in_addr source) {
      // From the advertised address, as a multi-homed camera does.
      iovec out_iov{const_cast<char*>(body.data()), body.size()};
      // Sized for exactly one in_pktinfo message.
      alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in_pktinfo))]{};
      msghdr out{};
      out.msg_name = &from;
      out.msg_namelen = sizeof from;
      out.msg_iov = &out_iov;
      out.msg_iovlen = 1;
      out.msg_control = out_control;
      out.msg_controllen = sizeof out_control;
      cmsghdr* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // ipi_spec_dst sets the source address. With ipi_ifindex left 0, routing picks the outgoing
      // interface.
      info.ipi_spec_dst = source;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      (void)sendmsg(fd, &out, 0);
    };
    // Sends from the address advertised on the arrival interface.
    auto send_from = [&](const std::string& body) { send_from_address(body, it->second); };
    if (!g.claims_ports.empty()) {
      std::string matches;
      for (std::size_t k = 0; k < g.claims_ports.size(); ++k) {
        // The first claim uses claims_uuid when one is given. Every other claim, and the first
        // when none is given, gets uuid-claimK with k counted from 0.
        const std::string uuid = k == 0 && !g.claims_uuid.empty() ? g.claims_uuid
                                                                  : g.uuid + "-claim" + std::to_string(k);
        matches += one_match(uuid, "http://" + g.claims_host + ":" + std::to_string(g.claims_ports[k]) +
                                       "/onvif/device_service");
      }
      // All claims go out in one datagram, ahead of the own reply and from the same address.
      send_from(probe_matches_of(relates_to, matches));
    }
    if (!own) continue;
    // each_own replaces the other variants. It sends one reply per ONVIF listener, each from that
    // listener's address, and skips garbage, duplicate and flood.
    if (g.each_own) {
      for (std::size_t i = 0; i < g.onvif.size(); ++i) {
        const std::string xaddr =
            "http://" + g.onvif[i].address + ":" + std::to_string(g.onvif[i].port) + "/onvif/device_service";
        send_from_address(probe_matches_of(relates_to, one_match(g.uuid + "-" + std::to_string(i), xaddr)),
                          parse_v4(g.onvif[i].address));
      }
      continue;
    }
    // Arrives before the real reply, so the prober has to skip an unparsable datagram and still
    // take the next one.
    if (g.garbage) send_from("\x01\x02 not xml <<<");
    send_from(reply);
    if (g.duplicate) send_from(reply);
    const bool many = !g.flood_sources.empty();
    // flood = 250 without sources gives datagrams holding 0-99, 100-199 and 200-249. With three
    // sources and flood = 40, 0-15 come from source 0, 16-31 from source 1 and 32-39 from source
    // 2.
    const int per_datagram = many ? 16 : 100;
    for (int first = 0, datagram = 0; first < g.flood; first += per_datagram, ++datagram) {
      std::ostringstream o;
      // Uses its own prefixes (e:, a:) and carries no header, so these replies have no RelatesTo.
      o << R"(<?xml version="1.0" encoding="UTF-8"?>)"
        << R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
        << R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><e:Body><d:ProbeMatches>)";
      for (int i = first; i < std::min(g.flood, first + per_datagram); ++i) {
        o << "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:f100d000-0000-4000-8000-" << std::setw(12)
          << std::setfill('0') << i << "</a:Address></a:EndpointReference>"
          << "<d:Scopes>onvif://www.onvif.org/name/Flood</d:Scopes><d:XAddrs>http://" << g.flood_net << "."
          << 100 + i % 150 << ":" << 10000 + i << "/onvif/device_service</d:XAddrs></d:ProbeMatch>";
      }
      o << "</d:ProbeMatches></e:Body></e:Envelope>";
      if (many) {
        // Sources are used in turn by datagram number, wrapping round.
        send_from_address(o.str(), parse_v4(g.flood_sources[static_cast<std::size_t>(datagram) % g.flood_sources.size()]));
        // Paced, so that the receiver's buffer takes every datagram.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      } else {
        send_from(o.str());
      }
    }
  }
}

void start_wsd() {
  if (g.wsd_addresses.empty()) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  // Lets send_forged bind port 3702 beside this socket.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Makes the kernel report each datagram's arrival interface, which the responder uses to choose
  // the address it advertises.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(3702);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) die("bind 3702");
  std::map<unsigned, in_addr> by_ifindex;
  for (const auto& a : g.wsd_addresses) {
    in_addr addr = parse_v4(a);
    unsigned index = ifindex_of(addr);
    if (index == 0) {
      errno = ENODEV;
      die("no interface holds " + a);
    }
    // emplace keeps the first address when two advertised addresses share an interface.
    by_ifindex.emplace(index, addr);
    ip_mreqn m{};
    m.imr_multiaddr = parse_v4("239.255.255.250");
    m.imr_address = addr;
    m.imr_ifindex = static_cast<int>(index);
    // EADDRINUSE means the group is already joined on that interface, which is accepted.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
      die("IP_ADD_MEMBERSHIP " + a);
    }
  }
  // The thread takes the socket and the map and runs until the process ends.
  std::thread(wsd_responder, fd, std::move(by_ifindex)).detach();
}

// --- HTTP ----------------------------------------------------------------------

int listen_on(const Listener& l) {
  // Binds to the listener's exact address and port with a backlog of 64. Any failure ends the
  // process, so READY is printed only once every bind has succeeded.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(l.port));
  a.sin_addr = parse_v4(l.address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind " + l.address + ":" + std::to_string(l.port));
  if (listen(fd, 64) != 0) die("listen");
  return fd;
}

// Reads until the blank line that ends the headers, then until Content-Length bytes of body are
// in. It returns false if the peer closes or errors first. Without Content-Length, the body is
// whatever arrived with the headers.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    header_end = data.find("\r\n\r\n");
  }
  head = data.substr(0, header_end);
  body = data.substr(header_end + 4);
  std::size_t length = 0;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header names are matched on a lowercased copy. stoul skips the spaces after the colon.
  if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  while (body.size() < length) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Every response carries its body length and Connection: close. Each extra header must end in
// CRLF, as the 302 Location does. Writing stops when the peer errors or closes.
void respond(int fd, int status, const std::string& reason, const std::string& type, const std::string& body,
             const std::string& extra_headers = "") {
  std::ostringstream o;
  o << "HTTP/1.1 " << status << " " << reason << "\r\n" << extra_headers << "Content-Type: " << type
    << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
    << body;
  std::string s = o.str();
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='. "YQ=="
// decodes to 3 bytes and is trimmed to 1. Invalid input gives an empty string.
std::string b64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// Room for 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes. resize
// drops the NUL. A 20-byte SHA-1 becomes 28 characters.
std::string b64_encode(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(m));
  return out;
}

// Seconds since the epoch on the camera's clock. skew_s = -30 puts the camera 30 s behind real
// time.
long camera_now() { return static_cast<long>(std::time(nullptr)) + g.skew_s; }

// "" when the header is acceptable, else why not.
std::string check_token(const std::string& body) {
  // Each element is matched by local name, first occurrence anywhere in the body.
  std::string user = between(body, "Username", "Username>");
  std::string digest = between(body, "Password", "Password>");
  std::string nonce = between(body, "Nonce", "Nonce>");
  std::string created = between(body, "Created", "Created>");
  if (user.empty() || digest.empty() || nonce.empty() || created.empty()) return "no-token";
  if (user != g.user) return "bad-user";
  // The UsernameToken password digest: Base64(SHA-1(decoded nonce bytes + Created text +
  // password)), compared with the received text exactly.
  std::string raw = b64_decode(nonce) + created + g.password;
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), sha);
  if (b64_encode(sha, sizeof sha) != digest) return "bad-digest";
  std::tm tm{};
  // Created must be whole-second UTC ending in Z. A fractional-second form fails to parse and is
  // reported as bad-created.
  if (!strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return "bad-created";
  long t = static_cast<long>(timegm(&tm));
  // Inclusive window of 5 s either side of the camera's clock, checked only after the digest. With
  // skew_s = 100 and Created at real time, t is 100 s before camera_now, giving stale-created.
  if (t < camera_now() - 5 || t > camera_now() + 5) return "stale-created";
  return "";
}

// Declares every prefix the replies use, so each body fragment can be dropped in as is.
const char* kEnvOpen =
    R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")"
    R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl")"
    R"( xmlns:tr2="http://www.onvif.org/ver20/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema")"
    R"( xmlns:ter="http://www.onvif.org/ver10/error"><SOAP-ENV:Body>)";
const char* kEnvClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string soap(const std::string& body) { return kEnvOpen + body + kEnvClose; }

// Fields come from camera_now broken down in UTC, without zero padding, so the client sees the
// scenario's skew.
std::string date_time_reply() {
  std::time_t t = static_cast<std::time_t>(camera_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::ostringstream o;
  o << "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
    << "<tt:UTCDateTime><tt:Time><tt:Hour>" << tm.tm_hour << "</tt:Hour><tt:Minute>" << tm.tm_min
    << "</tt:Minute><tt:Second>" << tm.tm_sec << "</tt:Second></tt:Time><tt:Date><tt:Year>" << tm.tm_year + 1900
    << "</tt:Year><tt:Month>" << tm.tm_mon + 1 << "</tt:Month><tt:Day>" << tm.tm_mday
    << "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
  return soap(o.str());
}

std::string services_reply(const std::string& base, const std::string& media_base) {
  std::string s = "<tds:GetServicesResponse>";
  auto service = [&](const std::string& ns, const std::string& at) {
    s += "<tds:Service><tds:Namespace>" + ns + "</tds:Namespace><tds:XAddr>" + at +
         "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>";
  };
  service("http://www.onvif.org/ver10/device/wsdl", base + "/onvif/device_service");
  service("http://www.onvif.org/ver10/media/wsdl", media_base + "/onvif/media_service");
  if (g.media2) service("http://www.onvif.org/ver20/media/wsdl", media_base + "/onvif/media2_service");
  return soap(s + "</tds:GetServicesResponse>");
}

// media2 picks the tr2 prefix with Configurations/VideoEncoder, or trt with
// VideoEncoderConfiguration. Profiles main (1920x1080) and sub (640x360) come first, then extra0,
// extra1 and so on at 320x180, so extra_profiles = 2 gives four profiles.
std::string profiles_reply(bool media2) {
  if (g.empty_profiles) {
    return soap(media2 ? "<tr2:GetProfilesResponse/>" : "<trt:GetProfilesResponse/>");
  }
  const char* p = media2 ? "tr2" : "trt";
  std::ostringstream o;
  o << "<" << p << ":GetProfilesResponse>";
  struct Profile {
    std::string token;
    std::string name;
    int w, h;
  };
  std::vector<Profile> profiles = {{"main", "mainStream", 1920, 1080}, {"sub", "subStream", 640, 360}};
  for (int i = 0; i < g.extra_profiles; ++i) {
    profiles.push_back({"extra" + std::to_string(i), "extraStream", 320, 180});
  }
  for (const auto& pr : profiles) {
    o << "<" << p << ":Profiles token=\"" << pr.token << "\" fixed=\"true\"><tt:Name>" << pr.name << "</tt:Name>";
    if (media2) o << "<tr2:Configurations><tr2:VideoEncoder token=\"ve\">";
    else o << "<tt:VideoEncoderConfiguration token=\"ve\">";
    o << "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" << pr.w << "</tt:Width><tt:Height>" << pr.h
      << "</tt:Height></tt:Resolution>";
    if (media2) o << "</tr2:VideoEncoder></tr2:Configurations>";
    else o << "</tt:VideoEncoderConfiguration>";
    o << "</" << p << ":Profiles>";
  }
  o << "</" << p << ":GetProfilesResponse>";
  return soap(o.str());
}

std::string stream_uri_reply(bool media2, const std::string& token) {
  // Names another host on purpose: the agent must put the device's host in.
  std::string uri = "rtsp://cam.internal:554/" + token + g.stream_suffix + "?a=1&amp;b=2";
  if (media2) return soap("<tr2:GetStreamUriResponse><tr2:Uri>" + uri + "</tr2:Uri></tr2:GetStreamUriResponse>");
  return soap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
              "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
}

// For "<SOAP-ENV:Body><trt:GetProfiles xmlns:...>" this returns "GetProfiles". Both dispatch and
// the action check use it.
std::string first_body_element(const std::string& body) {
  std::size_t at = body.find(":Body");
  if (at == std::string::npos) at = body.find("<Body");
  if (at == std::string::npos) return {};
  std::size_t lt = body.find('<', body.find('>', at));
  if (lt == std::string::npos) return {};
  std::size_t end = body.find_first_of(" />", lt + 1);
  std::string name = body.substr(lt + 1, end - lt - 1);
  if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(colon + 1);
  return name;
}

// Serves one request per connection; accept_loop closes the socket afterwards. Steps run in order:
// path and operation, action check, token verdict, delays, then dispatch. Every outcome logs one
// line before responding.
void serve_onvif(int client, const std::string& local) {
  std::string head, body;
  if (!read_request(client, head, body)) return;
  // The path is the request line's second token. "media2" anywhere in it selects Media2 replies.
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string op = first_body_element(body);
  bool media2 = path.find("media2") != std::string::npos;
  std::string action;
  // Takes the quoted action parameter from anywhere in the headers, e.g. from Content-Type.
  if (auto at = head.find("action=\""); at != std::string::npos) {
    action = head.substr(at + 8, head.find('"', at + 8) - at - 8);
  }
  bool has_token = body.find("UsernameToken") != std::string::npos;
  std::string who = local + " " + op + " " + (has_token ? "auth" : "noauth");
  // The action must end in "/" + operation. A missing action is also rejected with 400 and logged
  // as action-mismatch.
  if (action.empty() || !action.ends_with("/" + op)) {
    log_request(who + " action-mismatch");
    respond(client, 400, "Bad Request", "text/plain", "action does not match the body");
    return;
  }
  // The token is judged as it arrives, as a camera does: a slow answer must
  // not make a fresh Created stale.
  const std::string why = op == "GetSystemDateAndTime" ? std::string() : check_token(body);
  // Both sleeps come after the token verdict. The 8 s stall applies only to the named operation,
  // while delay_ms applies to every request.
  if (op == g.stall) std::this_thread::sleep_for(std::chrono::seconds(8));
  if (g.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g.delay_ms));
  // Answered without looking at any token, even a bad one that is present.
  if (op == "GetSystemDateAndTime") {
    log_request(who + " ok");
    respond(client, 200, "OK", "application/soap+xml; charset=utf-8", date_time_reply());
    return;
  }
  if (!why.empty()) {
    log_request(who + " " + why);
    // "fault" answers with a SOAP Sender/NotAuthorized fault under HTTP 400; any other setting
    // gives a plain 401.
    if (g.auth_failure == "fault") {
      respond(client, 400, "Bad Request", "application/soap+xml; charset=utf-8",
              soap("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                   "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode>"
                   "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized"
                   "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"));
    } else {
      respond(client, 401, "Unauthorized", "text/plain", "unauthorized");
    }
    return;
  }
  // One counter for all ONVIF listeners and connection threads. It counts only GetStreamUri calls
  // that passed authentication.
  static std::atomic<int> stream_uri_calls{0};
  // local is the accepting listener's "address:port", so GetServices names the device service at
  // the address the client reached.
  std::string base = "http://" + local;
  std::string media_base = g.media_base.empty() ? base : g.media_base;
  std::string reply;
  int status = 200;
  if (op == "GetServices") {
    if (g.services_500) status = 500;
    else reply = services_reply(base, media_base);
  } else if (op == "GetProfiles") {
    reply = profiles_reply(media2);
  } else if (op == "GetStreamUri") {
    int n = ++stream_uri_calls;
    if (n == g.stream_uri_fail) status = 500;
    else reply = stream_uri_reply(media2, between(body, "ProfileToken", "ProfileToken>"));
  } else {
    // Any other operation gets a 500 and is logged as error.
    status = 500;
  }
  log_request(who + (status == 200 ? " ok" : " error"));
  if (status == 200) respond(client, 200, "OK", "application/soap+xml; charset=utf-8", reply);
  else respond(client, 500, "Internal Server Error", "text/plain", "scenario failure");
}

enum class Kind { Onvif, Tcp, Html };

// One thread per listener, blocking in accept forever. Each connection gets a detached thread and
// is closed after at most one request. Tcp listeners read nothing and close at once; Html
// listeners read one request and log "<local> html".
void accept_loop(int fd, Kind kind, std::string local, int status) {
  for (;;) {
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      die("accept");
    }
    // Captures by value, because the loop keeps going while the connection is served.
    std::thread([client, kind, local, status] {
      if (kind == Kind::Onvif) {
        serve_onvif(client, local);
      } else if (kind == Kind::Html) {
        std::string head, body;
        if (read_request(client, head, body)) {
          log_request(local + " html");
          if (status == 200) {
            respond(client, 200, "OK", "text/html", "<html><body><form>Router login</form></body></html>");
          } else if (status == 302) {
            respond(client, 302, "Found", "text/html", "", "Location: /login.html\r\n");
          } else {
            respond(client, 404, "Not Found", "text/html", "<html><body><h1>404 Not Found</h1></body></html>");
          }
        }
      }
      close(client);
    }).detach();
  }
}

}  // namespace

// Loads the scenario, arms the lifetime alarm, binds every listener and starts discovery, then
// prints READY. Each bind that fails ends the process first, so READY means every socket is bound.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake_onvif_camera <scenario.json>\n";
    return 2;
  }
  g = load(argv[1]);
  // SIGALRM's default action ends the process after lifetime_s. A lifetime_s of 0 arms no alarm at
  // all.
  alarm(static_cast<unsigned>(g.lifetime_s));  // never outlive a lost test
  std::vector<std::thread> threads;
  auto start = [&](const std::vector<Listener>& ls, Kind kind) {
    for (const auto& l : ls) {
      int fd = listen_on(l);
      threads.emplace_back(accept_loop, fd, kind, l.address + ":" + std::to_string(l.port), l.status);
    }
  };
  start(g.onvif, Kind::Onvif);
  start(g.tcp, Kind::Tcp);
  start(g.html, Kind::Html);
  start_wsd();
  // endl flushes, so a test reading stdout through a pipe sees READY at once.
  std::cout << "READY" << std::endl;
  // accept_loop never returns, so join blocks while there are listeners. With no listeners, the
  // pause loop keeps the discovery thread alive until a signal ends the process.
  for (auto& t : threads) t.join();
  for (;;) pause();
}
