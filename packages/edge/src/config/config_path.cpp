#include "config/config_path.hpp"

#include <string>

namespace ombrix {

namespace {
constexpr std::string_view kDefaultLiteral = "~/.config/ombrix-edge/config.toml";
constexpr std::string_view kHomePrefix = "~/";

// Joined as text: path::operator/ would let an absolute rest ("~//etc/x")
// replace the folder instead of landing beneath it.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view rest) {
  std::string out = folder.string();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}
}  // namespace

std::filesystem::path resolve_config_path(std::string_view text, const platform::KnownFolders& folders) {
  if (text.empty() || text == kDefaultLiteral) {
    std::filesystem::path base = folders.roaming_app_data().value_or(".");
    return join(join(base, "ombrix-edge"), "config.toml");
  }
  if (text.starts_with(kHomePrefix)) {
    if (auto home = folders.profile()) return join(*home, text.substr(kHomePrefix.size()));
  }
  return std::filesystem::path(std::string(text));
}

std::filesystem::path resolve_config_path(std::string_view text) {
  return resolve_config_path(text, platform::system_known_folders());
}

}  // namespace ombrix
