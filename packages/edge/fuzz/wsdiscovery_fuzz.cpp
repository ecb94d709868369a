// The WS-Discovery reply walk on any datagram: no crash, and every match holds
// only non-empty list items without the separators they were split at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/wsdiscovery.hpp"
#include "fuzz.hpp"

namespace discovery = ombrix::discovery;

namespace {

void check_items(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    OMBRIX_FUZZ_CHECK(!item.empty());
    OMBRIX_FUZZ_CHECK(item.find_first_of(" \t\n\f\r") == std::string::npos);
  }
}

void check_matches(const std::vector<discovery::ProbeMatch>& matches) {
  for (const auto& m : matches) {
    check_items(m.xaddrs);
    check_items(m.scopes);
    if (m.address) OMBRIX_FUZZ_CHECK(!m.address->empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_matches(discovery::read_probe_datagram(bytes));
  check_matches(discovery::walk_probe_reply(bytes));
  std::vector<std::string> items;
  discovery::split_whitespace_list(bytes, items);
  check_items(items);
  return 0;
}
