#include "platform/open_files.hpp"

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

bool gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

// The system's handle table is not read: an undocumented query, and one that
// crashes wine's server while some process has no handle yet. The sharing
// rules tell what is needed: an open for reading that denies writing is
// refused while any handle writes the file.
std::vector<FileId> files_open_for_writing(int pid, std::span<const std::filesystem::path> files,
                                           std::error_code& ec) {
  ec.clear();
  std::vector<FileId> out;
  windows::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // A process that has ended holds none.
    if (::GetLastError() != ERROR_INVALID_PARAMETER) ec = windows::last_error();
    return out;
  }
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return out;  // ended, its handles closed
  for (const auto& file : files) {
    // Attributes alone pass every sharing rule: the file itself, held by this
    // handle while it is asked about, whatever its name does meanwhile.
    windows::Handle pinned(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!pinned) {
      if (gone(::GetLastError())) continue;
      ec = windows::last_error();
      return {};
    }
    auto info = windows::info_of(pinned.get(), ec);
    if (!info) return {};
    if (info->kind != EntryKind::Regular) continue;
    windows::Handle probe(::CreateFileW(file.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe) {
      // Nobody writes what opened so; a name that now reaches another file
      // tells nothing, and the file counts as held until it is asked again.
      std::error_code probe_ec;
      auto now = windows::info_of(probe.get(), probe_ec);
      if (now && now->device == info->device && now->inode == info->inode) continue;
    } else {
      const DWORD error = ::GetLastError();
      if (gone(error)) continue;
      if (error != ERROR_SHARING_VIOLATION) {
        ec = windows::last_error();
        return {};
      }
    }
    out.push_back(FileId{info->device, info->inode});
  }
  return out;
}

int this_process_id() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace ombrix::platform
