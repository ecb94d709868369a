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

// Paths are UTF-8 inside the agent. These convert through char8_t, so that no
// system's narrow code page ever applies: on POSIX the bytes pass unchanged,
// on Windows they become UTF-16. Both throw std::filesystem::filesystem_error
// where the other form cannot hold the text (ill-formed UTF-8, or a lone
// surrogate in a Windows name).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

// Text made safe for a terminal or a log line: ill-formed UTF-8 replaced by
// U+FFFD; C0 controls, DEL, C1 controls (U+0080-U+009F), the bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029) escaped as \n \r \t \0 or \u{hex}. Everything else, quotes and backslashes included,
// is kept, so a label cannot move the cursor, retitle the window or reorder
// what follows it.
std::string console_safe(std::string_view text);

// console_safe between double quotes, with `"` and `\` escaped as well.
std::string console_safe_quoted(std::string_view text);

// console_safe for text of several lines: each line rendered, the line feeds
// between them kept.
std::string console_safe_lines(std::string_view text);

// For JSON and TOML strings, whose writers escape the C0 controls
// themselves: every other character that console_safe escapes written as
// \uXXXX (four uppercase hex digits); all else, ill-formed bytes included, kept.
std::string escape_unsafe_unicode(std::string_view text);

// Whether console_safe leaves `text` as it is.
bool is_console_safe(std::string_view text);

// Equal length and equal bytes once A-Z are folded to a-z; nothing else folds.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ombrix::text
