/*
 * Finds the user's roaming application data folder and profile folder through the shell's
 * known-folder query, served by one process-wide instance.
 */
#include "platform/known_folders.hpp"

#include <shlobj.h>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  std::optional<std::filesystem::path> out;
  // An empty path counts as not found, so callers get no value rather than an empty path.
  if (SUCCEEDED(hr) && found != nullptr && found[0] != L'\0') out = std::filesystem::path(found);
  ::CoTaskMemFree(found);  // also on failure, as documented
  return out;
}

class WindowsKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override {
    return known_folder(FOLDERID_RoamingAppData);
  }
  std::optional<std::filesystem::path> profile() const override { return known_folder(FOLDERID_Profile); }
};

}  // namespace

const KnownFolders& system_known_folders() {
  // Built once on first use; C++ makes that first construction thread-safe.
  static const WindowsKnownFolders folders;
  return folders;
}

}  // namespace ombrix::platform
