#include "discovery/records.hpp"

namespace ombrix::discovery {

std::string_view to_string(DiscoverySource source) {
  switch (source) {
    case DiscoverySource::Probe: return "Probe";
    case DiscoverySource::Sweep: return "Sweep";
  }
  return "Probe";
}

std::string_view to_string(DiscoveryOutcome outcome) {
  switch (outcome) {
    case DiscoveryOutcome::Found: return "Found";
    case DiscoveryOutcome::Ready: return "Ready";
    case DiscoveryOutcome::AuthFailed: return "AuthFailed";
    case DiscoveryOutcome::NoProfiles: return "NoProfiles";
    case DiscoveryOutcome::Unreachable: return "Unreachable";
  }
  return "Found";
}

std::string device_identity(const DiscoveredDevice& d) {
  return d.endpoint_uuid ? *d.endpoint_uuid : d.host;
}

std::string device_display_name(const DiscoveredDevice& d) {
  if (d.make && d.hardware) return *d.make == *d.hardware ? *d.make : *d.make + " " + *d.hardware;
  if (d.make) return *d.make;
  if (d.hardware) return *d.hardware;
  return "unknown device";
}

namespace {

std::optional<std::uint32_t> strict_dotted_quad(std::string_view host) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned n = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      n = n * 10 + static_cast<unsigned>(host[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || n > 255 || (len > 1 && host[start] == '0')) return std::nullopt;
    value = (value << 8) | n;
  }
  if (i != host.size()) return std::nullopt;
  return value;
}

}  // namespace

std::pair<std::uint32_t, std::string> device_address_key(std::string_view host) {
  return {strict_dotted_quad(host).value_or(0xFFFFFFFFu), std::string(host)};
}

bool compare_devices_by_address(const DiscoveredDevice& a, const DiscoveredDevice& b) {
  std::uint32_t ka = strict_dotted_quad(a.host).value_or(0xFFFFFFFFu);
  std::uint32_t kb = strict_dotted_quad(b.host).value_or(0xFFFFFFFFu);
  if (ka != kb) return ka < kb;
  return a.host < b.host;
}

namespace {

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const StreamProfile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["token"] = p.token;
  j["name"] = optional_json(p.name);
  j["width"] = p.width;
  j["height"] = p.height;
  j["rtsp_uri"] = optional_json(p.rtsp_uri);
  return j;
}

nlohmann::ordered_json to_json(const DiscoveredDevice& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpoint_uuid"] = optional_json(d.endpoint_uuid);
  j["xaddr"] = optional_json(d.xaddr);
  j["host"] = d.host;
  j["make"] = optional_json(d.make);
  j["hardware"] = optional_json(d.hardware);
  j["interface"] = optional_json(d.interface);
  j["source"] = to_string(d.source);
  j["outcome"] = to_string(d.outcome);
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : d.profiles) profiles.push_back(to_json(p));
  j["profiles"] = std::move(profiles);
  j["clock_offset_s"] = d.clock_offset_s ? nlohmann::ordered_json(*d.clock_offset_s)
                                         : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace ombrix::discovery
