#pragma once
// Files that another component picks up by name are written under a temporary
// name in the same folder and renamed into place once complete.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace ombrix::files {

// Writes `content` to `path` atomically. The new file gets `mode` when given,
// else the mode of the file it replaces, else 0644 (less the umask). On failure
// nothing is left under `path` or the temporary name; the error is returned.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace ombrix::files
