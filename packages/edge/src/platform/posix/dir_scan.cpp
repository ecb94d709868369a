#include "platform/dir_scan.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/stat_info.hpp"

namespace ombrix::platform {

struct DirectoryScan::Impl {
  DIR* dir = nullptr;
  unsigned char type = DT_UNKNOWN;  // of the entry returned last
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
    impl_->type = entry->d_type;
    return std::string_view(name);
  }
}

std::optional<EntryKind> DirectoryScan::listed_kind() const {
  switch (impl_->type) {
    case DT_REG:
      return EntryKind::Regular;
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::Other;
  }
}

namespace {

bool stat_at(DIR* dir, std::string_view name, int flags, struct stat& st, std::error_code& ec) {
  ec.clear();
  char z[NAME_MAX + 1];
  if (name.size() > NAME_MAX) {
    ec.assign(ENAMETOOLONG, std::generic_category());
    return false;
  }
  std::memcpy(z, name.data(), name.size());
  z[name.size()] = '\0';
  if (::fstatat(::dirfd(dir), z, &st, flags) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace

std::optional<FileTime> DirectoryScan::mtime(std::string_view name, std::error_code& ec) const {
  struct stat st {};
  if (!stat_at(impl_->dir, name, 0, st, ec)) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileInfo> DirectoryScan::entry(std::string_view name, std::error_code& ec) const {
  struct stat st {};
  if (!stat_at(impl_->dir, name, AT_SYMLINK_NOFOLLOW, st, ec)) return std::nullopt;
  return posix::file_info_from(st);
}

}  // namespace ombrix::platform
