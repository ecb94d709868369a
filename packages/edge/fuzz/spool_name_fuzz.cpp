// parse_spool_name on any file name, and on the name as the last part of a path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "evidence/spool.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  auto bare = ombrix::parse_spool_name(std::filesystem::path(name));
  if (name.find('/') == std::string::npos && !name.empty()) {
    // Only the last component counts.
    auto nested = ombrix::parse_spool_name(std::filesystem::path("/var/spool/ombrix") / name);
    OMBRIX_FUZZ_CHECK(nested == bare);
  }
  if (const auto* parked = std::get_if<ombrix::ParkReason>(&bare)) {
    OMBRIX_FUZZ_CHECK(!ombrix::park_reason_text(*parked).empty());
  }
  return 0;
}
