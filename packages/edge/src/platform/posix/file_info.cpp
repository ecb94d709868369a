/*
 * Fills FileInfo from lstat or stat, sharing one conversion that turns a failing call into errno
 * in ec.
 */
#include "platform/file_info.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "platform/posix/stat_info.hpp"

namespace ombrix::platform {

namespace {

std::optional<FileInfo> from_stat(int rc, const struct stat& st, std::error_code& ec) noexcept {
  if (rc != 0) {
    // errno is read here, before anything else can change it.
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  ec.clear();
  return posix::file_info_from(st);
}

}  // namespace

// lstat describes a symbolic link itself; resolved_info's stat describes what the link points to.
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
