#pragma once
// The WS-Discovery probe: one task per local IPv4 interface sends the ONVIF
// Probe to the multicast group and collects the ProbeMatch data of every
// reply until its listen time is over.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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
// a handful, so matches from one address beyond this are dropped.
inline constexpr std::size_t kMaxMatchesPerSender = 16;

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
  // kMaxMatchesPerInterface, at most kMaxMatchesPerSender from one address.
  std::vector<ReceivedMatch> matches;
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
