/*
 * Finds the user's home folder from HOME, else from the password database entry of the real user
 * id. Finds the configuration folder from an absolute XDG_CONFIG_HOME, else as home plus
 * ".config". One static instance serves all callers.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ombrix::platform {

namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 4096 is then the starting size.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer is too small, so it doubles (4096, 8192, and so on). At 1 MiB the
    // error counts as failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

class PosixKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    auto home = profile();
    if (!home) return std::nullopt;
    std::string folder = home->string();
    // A separator is added only when missing, so a home of "/" gives "/.config", not "//.config".
    if (folder.back() != '/') folder.push_back('/');
    return std::filesystem::path(folder + ".config");
  }

  std::optional<std::filesystem::path> profile() const override {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
    return home_from_passwd();
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const PosixKnownFolders folders;
  return folders;
}

}  // namespace ombrix::platform
