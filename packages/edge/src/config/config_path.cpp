/*
 * Turns the text of the --config option into a file path: the default location under roaming
 * application data (or "."), a "~/"-relative path under the profile folder, or the text exactly as
 * written.
 */
#include "config/config_path.hpp"

#include <string>

#include "base/text.hpp"

namespace ombrix {

namespace {
constexpr std::string_view kDefaultLiteral = "~/.config/ombrix-edge/config.toml";
constexpr std::string_view kHomePrefix = "~/";

// Joined as text: path::operator/ would let an absolute rest ("~//etc/x")
// replace the folder instead of landing beneath it.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view rest) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string out = text::utf8_of(folder);
  // A separator is added only when the folder does not already end in one, so "/home/u/" and
  // "x.toml" give "/home/u/x.toml", not a doubled slash.
  if (!out.empty() && out.back() != '/' && out.back() != kSeparator) out.push_back(kSeparator);
  out.append(rest);
  return text::path_from_utf8(out);
}
}  // namespace

std::filesystem::path resolve_config_path(std::string_view text, const platform::KnownFolders& folders) {
  if (text.empty() || text == kDefaultLiteral) {
    std::filesystem::path base = folders.roaming_app_data().value_or(".");
    return join(join(base, "ombrix-edge"), "config.toml");
  }
  if (text.starts_with(kHomePrefix)) {
    // With no profile folder this falls through, and "~/..." is kept literally as a relative path.
    if (auto home = folders.profile()) return join(*home, text.substr(kHomePrefix.size()));
  }
  return ombrix::text::path_from_utf8(text);
}

std::filesystem::path resolve_config_path(std::string_view text) {
  return resolve_config_path(text, platform::system_known_folders());
}

}  // namespace ombrix
