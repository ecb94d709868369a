#pragma once
// Small checks over captured output.
#include <cstddef>
#include <string>

namespace ombrix::testing {

// How many times `needle` stands in `text` (overlapping matches count).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace ombrix::testing
