#pragma once
// Where the configuration file is, from the text of the --config option.
#include <filesystem>
#include <string_view>

#include "platform/known_folders.hpp"

namespace ombrix {

// The default location for "" and for the literal "~/.config/ombrix-edge/config.toml"
// (roaming application data, or ".", then ombrix-edge/config.toml); a leading
// "~/" becomes the profile folder (the text is kept as written when there is
// none); every other text is taken as written. Never fails.
std::filesystem::path resolve_config_path(std::string_view text, const platform::KnownFolders& folders);
std::filesystem::path resolve_config_path(std::string_view text);

}  // namespace ombrix
