/*
 * Copies the file type, size, modification time, device, inode and link count of a stat record
 * into FileInfo.
 */
#pragma once
// The one reading of a stat record as FileInfo, for the POSIX units.
#include <cstdint>

#include <sys/stat.h>

#include "platform/file_info.hpp"

namespace ombrix::platform::posix {

inline FileInfo file_info_from(const struct stat& st) noexcept {
  FileInfo info;
  // Devices, sockets and FIFOs leave kind at FileInfo's default.
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  }
  // A negative st_size becomes 0.
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

}  // namespace ombrix::platform::posix
