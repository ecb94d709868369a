#pragma once
// The records of one discovery run: options, credentials, one result per
// device with its media profiles, and the helpers that identify, name and
// order results.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

namespace ombrix::discovery {

// The ONVIF user name and password. Deliberately has no stream operator and
// no JSON form: neither field may reach a log line or the console.
struct OnvifCredentials {
  std::string username;
  std::string password;
};

struct DiscoveryOptions {
  // Present exactly when a user name was given; switches ONVIF resolution on.
  std::optional<OnvifCredentials> credentials;
  // How long each interface's probe listens for replies.
  std::chrono::seconds timeout{5};
  // Probe only this local address instead of every local interface.
  std::optional<boost::asio::ip::address_v4> interface;
  // Also run the TCP subnet sweep.
  bool sweep = false;
};

enum class DiscoverySource { Probe, Sweep };

enum class DiscoveryOutcome { Found, Ready, AuthFailed, NoProfiles, Unreachable };

// Why a result of a run with credentials kept its Found outcome.
enum class Unresolved {
  OffNetwork,    // its address is not on a probed network (or is this machine's): no credentials go there
  RunDeadline,   // its resolution was cut off by the run's deadline
  DeviceBudget,  // given up after its share of time, for devices waiting for its turn
  NotTried,      // the run's deadline came before its turn
  NotOnvif,      // a swept host that answered, but not as an ONVIF device: no credentials sent
  SharedId,      // another host answered for its endpoint address too: which one is the device is the user's call
};

// The variant names: "Probe", "Sweep"; "Found", "Ready", "AuthFailed", ...
std::string_view to_string(DiscoverySource source);
std::string_view to_string(DiscoveryOutcome outcome);

// One ONVIF media profile. Field order is the JSON key order.
struct StreamProfile {
  std::string token;
  std::optional<std::string> name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The stream URI with its host replaced by the device's host; absent when
  // GetStreamUri failed or named no URI.
  std::optional<std::string> rtsp_uri;

  bool operator==(const StreamProfile&) const = default;
};

// One discovery result. Field order is the JSON key order. A result starts
// as Found, without profiles and offset; only resolution changes those three.
struct DiscoveredDevice {
  std::optional<std::string> endpoint_uuid;
  std::optional<std::string> xaddr;
  std::string host;
  std::optional<std::string> make;
  std::optional<std::string> hardware;
  // Dotted local IPv4 address the device was found through.
  std::optional<std::string> interface;
  DiscoverySource source = DiscoverySource::Probe;
  DiscoveryOutcome outcome = DiscoveryOutcome::Found;
  std::vector<StreamProfile> profiles;
  // Camera clock minus local clock, whole seconds; present after a successful
  // resolution only.
  std::optional<std::int64_t> clock_offset_s;
  // Set by a run with credentials for a result left Found (or Unreachable
  // because its services lie off the probed networks); for the listing only,
  // not part of the JSON.
  std::optional<Unresolved> unresolved;
  // The hosts of the other results that answered, each for itself, with the
  // same endpoint address (one of them copied it); listing only, not JSON.
  std::vector<std::string> shares_id_with;

  bool operator==(const DiscoveredDevice&) const = default;
};

// The de-duplication key: `endpoint_uuid` when present (even when empty),
// else `host`.
std::string device_identity(const DiscoveredDevice& d);

// "unknown device", the one of make and hardware that is present, `make` when
// both are byte-equal, else "make hardware". Presence counts, not emptiness.
std::string device_display_name(const DiscoveredDevice& d);

// A strict dotted quad (four decimal octets, no leading zeros, nothing before
// or after) gives its big-endian value; any other host gives 0xFFFFFFFF.
// The text is a copy of `host`.
std::pair<std::uint32_t, std::string> device_address_key(std::string_view host);

// Strict less-than on (address key, host bytes); use it with std::stable_sort
// so that results with one host keep their order of arrival.
bool compare_devices_by_address(const DiscoveredDevice& a, const DiscoveredDevice& b);

// The discovery JSON of one profile / one result: every key, in field order,
// absent values as null.
nlohmann::ordered_json to_json(const StreamProfile& p);
nlohmann::ordered_json to_json(const DiscoveredDevice& d);

}  // namespace ombrix::discovery
