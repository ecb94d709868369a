/*
 * Gets a path's FileInfo by opening a handle for metadata and querying it; entry_info and
 * resolved_info differ only in whether that open follows a link.
 */
#include "platform/file_info.hpp"

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

std::optional<FileInfo> info_at(const std::filesystem::path& path, bool follow, std::error_code& ec) noexcept {
  windows::Handle h = windows::open_for_metadata(path, follow);
  if (!h) {
    // The open's failure is read from the thread's last error, so no call may run in between.
    ec = windows::last_error();
    return std::nullopt;
  }
  return windows::info_of(h.get(), ec);
}

}  // namespace

std::optional<FileInfo> entry_info(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return info_at(path, false, ec);
}

std::optional<FileInfo> resolved_info(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return info_at(path, true, ec);
}

}  // namespace ombrix::platform
