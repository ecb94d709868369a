#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/file_lock_system.hpp"
#include "platform/windows/win.hpp"

namespace ombrix::platform::lock_file {

// Opened through a descriptor over the handle, as FileLock keeps one. The
// owner is for POSIX: a new file takes the access rules of its folder.
int open(const std::filesystem::path& path, const std::optional<FileOwner>& /*owner*/, std::error_code& ec) {
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, windows::kShareAll, nullptr, OPEN_ALWAYS,
                           kFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    ec = windows::last_error();
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ec.assign(errno != 0 ? errno : EMFILE, std::generic_category());
    ::CloseHandle(h);
  }
  return fd;
}

bool try_lock(int fd, std::error_code& ec) {
  OVERLAPPED at{};  // the lock covers every byte the file may ever hold
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return true;
  if (::GetLastError() != ERROR_LOCK_VIOLATION) ec = windows::last_error();
  return false;
}

void close(int fd) { ::_close(fd); }

}  // namespace ombrix::platform::lock_file
