#pragma once
// The WS-Discovery probe: one task per local IPv4 interface sends the ONVIF
// Probe to the multicast group and collects the ProbeMatch data of every
// reply until its listen time is over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/match.hpp"
#include "runtime/queue.hpp"

namespace ombrix::discovery {

inline constexpr std::string_view kWsDiscoveryGroup = "239.255.255.250";
inline constexpr unsigned short kWsDiscoveryPort = 3702;
inline constexpr std::size_t kProbeReceiveBuffer = 65536;
// Replies are not authenticated; a flood of unique keys must not grow the
// list (and the resolution time) without bound.
inline constexpr std::size_t kMaxMatchesPerInterface = 1024;
// Nor may one sender fill that list: a camera names one endpoint, a recorder
// a handful, so matches from one address beyond this are dropped, and so are
// matches beyond this that other addresses send naming one host.
inline constexpr std::size_t kMaxMatchesPerSender = 16;
inline constexpr std::size_t kMaxMatchesPerHost = 16;
// Addresses cost a host nothing: once the list holds all but this many, only
// matches naming their own sender are taken, which keeps room for the
// cameras that answer after a many-address flood.
inline constexpr std::size_t kMatchesReservedForNewHosts = 256;
// Per-sender warnings of one interface beyond this are only counted.
inline constexpr std::size_t kMaxSenderWarnings = 8;

// --- the reply walk (pure; logs DEBUG events only) --------------------------

enum class ProbeField { None, Address, XAddrs, Scopes };

// The part after the last ':', or the whole name.
std::string_view xml_local_name(std::string_view qualified);
// Exact, case-sensitive: "Address", "XAddrs", "Scopes".
ProbeField probe_match_field(std::string_view local_name);
// Appends every maximal run without SP, TAB, LF, FF or CR (VT and non-ASCII
// white space are ordinary characters); empty runs are not appended.
void split_whitespace_list(std::string_view text, std::vector<std::string>& out);

// The ProbeMatch data of one reply text, in document order. Without any
// ProbeMatch element, fields at any depth form one match when it has an
// XAddr. Matches closed before an XML error are kept.
std::vector<ProbeMatch> walk_probe_reply(std::string_view text);
// One received datagram: decoded as lossy UTF-8, NUL and BOM characters
// stripped at both ends only, then walked. Does no I/O.
std::vector<ProbeMatch> read_probe_datagram(std::string_view bytes);

// --- the Probe --------------------------------------------------------------

// The 707-byte Probe for NetworkVideoTransmitter with `uuid` (36 characters)
// as its message identifier.
std::string probe_message(std::string_view uuid);

// --- one interface ----------------------------------------------------------

// A kept match and the source address of the datagram that carried it.
struct ReceivedMatch {
  ProbeMatch match;
  boost::asio::ip::address_v4 from;

  bool operator==(const ReceivedMatch&) const = default;
};

struct InterfaceProbe {
  boost::asio::ip::address_v4 interface;
  // Without duplicate keys, in order of acceptance, at most
  // kMaxMatchesPerInterface, at most kMaxMatchesPerSender from one address
  // and kMaxMatchesPerHost naming one host.
  std::vector<ReceivedMatch> matches;
  // New matches the caps turned away.
  std::size_t ignored = 0;
};

// One interface's list of matches under its caps. A match with an HTTP XAddr
// naming the host that sent it is the host's own answer; any other is a
// claim about another host, which costs its sender nothing to make up. Claims
// never take the places of the host they name, nor the reserve: a host's
// first own match passes the sender cap and, when the list is full, pushes
// out the latest claim (or another host's further own match); an own match
// takes the place of a claim that came first with its key, and own matches of
// two hosts with one key are both kept (one of them copied the other's).
class MatchCaps {
 public:
  // Whether `match`, carried by a datagram from `sender`, joined the list
  // (or replaced a claim of its key); logs the first cut of each kind.
  bool admit(ProbeMatch match, boost::asio::ip::address_v4 sender, boost::asio::ip::address_v4 interface);
  // New matches turned away or pushed out.
  std::size_t ignored() const { return ignored_; }
  // The list, in order of acceptance.
  std::vector<ReceivedMatch> take();

 private:
  struct Entry {
    ReceivedMatch received;
    std::string key;
    bool own;
  };
  enum class Seen { Claim, Own, Dropped };
  bool push_out_for(bool first_own);

  std::vector<Entry> entries_;
  std::size_t ignored_ = 0;
  std::unordered_map<std::string, Seen> keys_;
  std::set<std::pair<std::string, std::uint32_t>> answered_;  // (key, sender) of the own matches kept
  std::unordered_map<std::uint32_t, std::size_t> per_sender_;
  std::unordered_map<std::string, std::size_t> claims_per_host_;
  std::unordered_map<std::string, std::size_t> own_per_host_;
  std::unordered_set<std::uint32_t> warned_senders_;
  bool warned_host_ = false;
  bool warned_reserve_ = false;
  bool warned_full_ = false;
};

// Sends one Probe with a fresh message identifier to `target`; a failure is
// logged. `socket` must outlive the call and is touched on the caller's strand.
boost::asio::awaitable<void> send_probe(boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target);

// Binds a UDP socket to (interface, 0), sends the Probe at once and again
// 500 ms and 1 s later while the listen time lasts, and collects the replies
// until it is over. Never fails: a socket that cannot be bound gives a WARN
// and an empty list.
boost::asio::awaitable<InterfaceProbe> probe_interface(boost::asio::ip::address_v4 interface,
                                                       boost::asio::ip::udp::endpoint target,
                                                       std::chrono::milliseconds listen);

// The join handle of one probe task.
class ProbeTask {
 public:
  struct Outcome {
    bool ok = false;
    InterfaceProbe result;
    std::string error;  // when !ok: why the task ended without a result
  };
  explicit ProbeTask(runtime::Receiver<Outcome> rx) : rx_(std::move(rx)) {}
  // The task's result; throws ombrix::Error when the task failed. Call once,
  // from one strand.
  boost::asio::awaitable<InterfaceProbe> join();

 private:
  runtime::Receiver<Outcome> rx_;
};

// Starts one probe_interface task per address, each on its own strand of
// `ex`, all running at once; the handles are in the order of `interfaces`.
std::vector<ProbeTask> spawn_interface_probes(const boost::asio::any_io_executor& ex,
                                              const std::vector<boost::asio::ip::address_v4>& interfaces,
                                              boost::asio::ip::udp::endpoint target, std::chrono::milliseconds listen);
// On the workers of Runtime::current().
std::vector<ProbeTask> spawn_interface_probes(const std::vector<boost::asio::ip::address_v4>& interfaces,
                                              boost::asio::ip::udp::endpoint target, std::chrono::milliseconds listen);

}  // namespace ombrix::discovery
