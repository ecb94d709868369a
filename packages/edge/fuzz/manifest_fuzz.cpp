// The strict manifest line parser: no crash; whatever parses formats back to a
// line that parses to the same entry; reading a text line by line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "recording/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto entry = ombrix::parse_manifest_line(input)) {
    if (auto line = ombrix::format_manifest_line(*entry)) {
      auto back = ombrix::parse_manifest_line(*line);
      OMBRIX_FUZZ_CHECK(back.has_value());
      OMBRIX_FUZZ_CHECK(*back == *entry);
    }
  }
  std::string_view rest = input;
  std::size_t entries = 0;
  while (auto entry = ombrix::read_manifest_entry(rest)) {
    ++entries;
    OMBRIX_FUZZ_CHECK(entries <= size);
  }
  OMBRIX_FUZZ_CHECK(rest.empty());
  return 0;
}
