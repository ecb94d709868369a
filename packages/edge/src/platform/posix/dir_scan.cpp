#include "platform/dir_scan.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace ombrix::platform {

struct DirectoryScan::Impl {
  DIR* dir = nullptr;
  ~Impl() {
    if (dir) ::closedir(dir);
  }
};

DirectoryScan::DirectoryScan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryScan::~DirectoryScan() = default;

std::unique_ptr<DirectoryScan> DirectoryScan::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = ::opendir(dir.c_str());
  if (!impl->dir) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<DirectoryScan>(new DirectoryScan(std::move(impl)));
}

std::optional<std::string_view> DirectoryScan::next(std::error_code& ec) {
  ec.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(impl_->dir);
    if (!entry) {
      if (errno != 0) ec.assign(errno, std::generic_category());
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return std::string_view(name);
  }
}

std::optional<FileTime> DirectoryScan::mtime(std::string_view name, std::error_code& ec) const {
  ec.clear();
  char z[NAME_MAX + 1];
  if (name.size() > NAME_MAX) {
    ec.assign(ENAMETOOLONG, std::generic_category());
    return std::nullopt;
  }
  std::memcpy(z, name.data(), name.size());
  z[name.size()] = '\0';
  struct stat st {};
  if (::fstatat(::dirfd(impl_->dir), z, &st, 0) != 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace ombrix::platform
