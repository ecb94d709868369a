#pragma once
// Small text helpers: console output, the log writer, names compared without case.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::text {

// Replaces each maximal ill-formed UTF-8 subsequence by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of code points in valid UTF-8 (ill-formed bytes count one each).
std::size_t code_points(std::string_view utf8);

// Pads with blanks to `width` code points; a longer text is returned whole.
std::string pad_right(std::string_view utf8, std::size_t width);

// The path as UTF-8 text for display, invalid sequences replaced; never throws.
std::string display(const std::filesystem::path& path);

// Equal length and equal bytes once A-Z are folded to a-z; nothing else folds.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ombrix::text
