#pragma once
// Files that another component picks up by name are written under a temporary
// name in the same folder and renamed into place once complete.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_io.hpp"

namespace ombrix::files {

// Writes `content` to `path` atomically. The new file gets `mode` when given,
// else the mode of the file it replaces, else 0644 (less the umask). When the
// mode is known the temporary file exists with 0600 (less the umask) until
// its content is complete, so a secret in it is never readable by others on
// the way; `owner` (when given) is then given to it where the process may.
// On failure nothing is left under `path` or the temporary name; the error is
// returned.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::filesystem::perms> mode = std::nullopt,
                             std::optional<platform::FileOwner> owner = std::nullopt);

}  // namespace ombrix::files
