#include "platform/links.hpp"

#include "platform/windows/win.hpp"

namespace ombrix::platform {

std::error_code create_hard_link(const std::filesystem::path& target,
                                 const std::filesystem::path& link) noexcept {
  // NTFS only; FAT and exFAT refuse, and the callers copy instead.
  if (::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return windows::last_error();
}

std::error_code move_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused
  // (ERROR_ALREADY_EXISTS), and without MOVEFILE_COPY_ALLOWED so is another
  // volume: the move is a rename or nothing.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return windows::last_error();
}

}  // namespace ombrix::platform
