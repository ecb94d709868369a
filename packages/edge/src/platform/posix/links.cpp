#include "platform/links.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace ombrix::platform {

std::error_code create_hard_link(const std::filesystem::path& target,
                                 const std::filesystem::path& link) noexcept {
  if (::link(target.c_str(), link.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code move_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // EINVAL: the file system has no RENAME_NOREPLACE (some network and FUSE
  // ones); ENOSYS: the kernel lacks renameat2.
  if (e != EINVAL && e != ENOSYS) return {e, std::generic_category()};
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  if (::unlink(from.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace ombrix::platform
