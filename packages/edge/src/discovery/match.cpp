#include "discovery/match.hpp"

#include "base/text.hpp"
#include "discovery/util.hpp"

namespace ombrix::discovery {

std::optional<std::pair<std::string_view, std::string_view>> split_after_scheme(std::string_view text) {
  auto pos = text.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, pos), text.substr(pos + 3)};
}

std::optional<std::pair<std::string_view, std::string_view>> split_first_segment(std::string_view text) {
  auto pos = text.find('/');
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, pos), text.substr(pos + 1)};
}

std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

namespace {

const std::string* first_http(const std::vector<std::string>& xaddrs) {
  for (const auto& x : xaddrs) {
    auto split = split_after_scheme(x);
    if (split && (text::ascii_iequals(split->first, "http") || text::ascii_iequals(split->first, "https"))) return &x;
  }
  return nullptr;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      auto hi = hex_digit_value(value[i + 1]);
      auto lo = hex_digit_value(value[i + 2]);
      if (hi && lo) {
        out.push_back(static_cast<char>(*hi * 16 + *lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> first_http_xaddr(const std::vector<std::string>& xaddrs) {
  if (const auto* x = first_http(xaddrs)) return *x;
  return std::nullopt;
}

std::optional<std::string> xaddr_host(const std::vector<std::string>& xaddrs) {
  const auto* x = first_http(xaddrs);
  if (!x) return std::nullopt;
  std::string_view rest = split_after_scheme(*x)->second;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (auto bracket = authority.rfind(']'); bracket != std::string_view::npos) {
    host = authority.substr(0, bracket + 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> xaddr_naming(const std::vector<std::string>& xaddrs, std::string_view host) {
  for (const auto& x : xaddrs) {
    if (xaddr_host({x}) == host) return x;
  }
  return std::nullopt;
}

bool names_host(const std::vector<std::string>& xaddrs, std::string_view host) {
  return xaddr_naming(xaddrs, host).has_value();
}

std::string probe_match_key(const ProbeMatch& match) {
  if (match.address) return *match.address;
  if (const auto* x = first_http(match.xaddrs)) return *x;
  return join(match.xaddrs) + "|" + join(match.scopes);
}

std::optional<std::string> scope_value(const std::vector<std::string>& scopes, std::string_view key) {
  for (const auto& scope : scopes) {
    std::string_view path;
    if (auto split = split_after_scheme(scope)) {
      auto after_authority = split_first_segment(split->second);
      if (!after_authority) continue;
      path = after_authority->second;
    } else {
      path = scope;
      while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    }
    auto segment = split_first_segment(path);
    if (!segment || !text::ascii_iequals(segment->first, key)) continue;
    std::string_view value = segment->second;
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    std::string decoded = text::utf8_lossy(percent_decode(value));
    if (decoded.empty()) continue;
    return decoded;
  }
  return std::nullopt;
}

std::optional<std::string> scope_name(const std::vector<std::string>& scopes) {
  return scope_value(scopes, "name");
}

std::optional<std::string> scope_hardware(const std::vector<std::string>& scopes) {
  return scope_value(scopes, "hardware");
}

}  // namespace ombrix::discovery
