#pragma once
// Small checks over captured output.
#include <cstddef>
#include <initializer_list>
#include <sstream>
#include <string>

namespace ombrix::testing {

// How many times `needle` stands in `text` (overlapping matches count).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The lines of `text` that hold any of `needles`, each with its line feed.
inline std::string lines_with(const std::string& text, std::initializer_list<std::string> needles) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const auto& needle : needles) {
      if (line.find(needle) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

}  // namespace ombrix::testing
