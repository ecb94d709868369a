/*
 * Sets a file's length on Windows through its handle. It marks the file sparse where the volume
 * allows, moves the file pointer to the new size and ends the file there, throwing
 * std::system_error with the Windows error on failure.
 */
#include <system_error>

#include "support/tempdir.hpp"

#include <windows.h>
#include <winioctl.h>

namespace ombrix::testing {

void set_file_size(const std::filesystem::path& path, std::uint64_t size) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "set_file_size");
  }
  // The sparse request's result is not checked; where it fails, the size is still set.
  DWORD unused = 0;
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);  // where NTFS allows
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  const bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  // The error is read before CloseHandle, which may change it.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "set_file_size");
}

}  // namespace ombrix::testing
