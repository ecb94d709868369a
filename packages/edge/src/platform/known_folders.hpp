#pragma once
// The user's well-known folders, each possibly unavailable.
#include <filesystem>
#include <optional>

namespace ombrix::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Where per-user application settings live.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // The user's home folder.
  virtual std::optional<std::filesystem::path> profile() const = 0;
};

// The current user's folders, looked up afresh on every call.
const KnownFolders& system_known_folders();

}  // namespace ombrix::platform
