#pragma once
// What one WS-Discovery reply says about one device, and the pure helpers
// that turn it into a key, a device-service URL, a host and scope values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::discovery {

struct ProbeMatch {
  // URLs of the XAddrs elements, split at white space, in document order.
  std::vector<std::string> xaddrs;
  // Scope URIs of the Scopes elements, split at white space, in order.
  std::vector<std::string> scopes;
  // The EndpointReference Address text, trimmed; absent when empty.
  std::optional<std::string> address;

  bool operator==(const ProbeMatch&) const = default;
};

// (before, after) the first "://"; nullopt without one. Both refer to `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_after_scheme(std::string_view text);

// (before, after) the first "/"; nullopt without one. Both refer to `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_first_segment(std::string_view text);

// 0-9, a-f, A-F give 0..15; any other byte nullopt.
std::optional<std::uint8_t> hex_digit_value(char c);

// The first XAddr, whole, whose scheme is "http" or "https" in any ASCII case.
std::optional<std::string> first_http_xaddr(const std::vector<std::string>& xaddrs);

// The host of first_http_xaddr: user information and port dropped, an IPv6
// literal kept with its brackets; nullopt when there is no such XAddr or its
// host is empty. Not decoded, not validated.
std::optional<std::string> xaddr_host(const std::vector<std::string>& xaddrs);

// The first HTTP(S) XAddr, whole, whose host (as xaddr_host reads it) is
// `host`; nullopt when none names it.
std::optional<std::string> xaddr_naming(const std::vector<std::string>& xaddrs, std::string_view host);

// Whether some HTTP(S) XAddr has `host` as its host: a reply that names its
// own sender is the device's own answer.
bool names_host(const std::vector<std::string>& xaddrs, std::string_view host);

// The match's address; else its first HTTP(S) XAddr; else all XAddrs joined
// by blanks, "|", all scopes joined by blanks.
std::string probe_match_key(const ProbeMatch& match);

// The value of the first scope whose first path segment equals `key` (ASCII
// case-insensitive): the rest of the path without trailing "/", %XX decoded,
// read as lossy UTF-8; empty values are skipped.
std::optional<std::string> scope_value(const std::vector<std::string>& scopes, std::string_view key);
std::optional<std::string> scope_name(const std::vector<std::string>& scopes);      // "name"
std::optional<std::string> scope_hardware(const std::vector<std::string>& scopes);  // "hardware"

}  // namespace ombrix::discovery
