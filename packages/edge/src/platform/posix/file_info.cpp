#include "platform/file_info.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace ombrix::platform {

namespace {

std::optional<FileInfo> from_stat(int rc, const struct stat& st, std::error_code& ec) noexcept {
  if (rc != 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  ec.clear();
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime.sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime.nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

}  // namespace

std::optional<FileInfo> entry_info(const std::filesystem::path& path, std::error_code& ec) noexcept {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  return from_stat(rc, st, ec);
}

std::optional<FileInfo> resolved_info(const std::filesystem::path& path, std::error_code& ec) noexcept {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  return from_stat(rc, st, ec);
}

}  // namespace ombrix::platform
