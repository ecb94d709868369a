/*
 * Opens a file as a C stdio stream by way of CreateFileW, so other openers may read, write and
 * delete it meanwhile. Only "rb", "wb", "wbx" and "ab" are accepted; the handle becomes a
 * descriptor, then a FILE*, each owning the one before.
 */
#include "platform/open_path.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <archive.h>

#include <string_view>

namespace ombrix::platform {

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode, std::error_code& ec) {
  const std::string_view m(mode);
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = _O_BINARY;
  if (m == "rb") {
    access = GENERIC_READ;
    disposition = OPEN_EXISTING;
    flags |= _O_RDONLY;
  } else if (m == "wb") {
    access = GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
    flags |= _O_WRONLY;
  } else if (m == "wbx") {
    access = GENERIC_WRITE;
    // CREATE_NEW fails on an existing file, which is reported below as file_exists.
    disposition = CREATE_NEW;
    flags |= _O_WRONLY;
  } else if (m == "ab") {
    // Append data without write data: the system puts every write at the end of the file.
    access = FILE_APPEND_DATA | SYNCHRONIZE;
    disposition = OPEN_ALWAYS;
    flags |= _O_WRONLY | _O_APPEND;
  } else {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      ec = std::make_error_code(std::errc::file_exists);
    } else {
      ec.assign(static_cast<int>(error), std::system_category());
    }
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    // The descriptor was never made, so the handle is still this function's to close.
    CloseHandle(h);
    return nullptr;
  }
  // The C runtime's fdopen does not take "x"; exclusive creation was already enforced by
  // CREATE_NEW.
  std::FILE* f = _fdopen(fd, m == "wbx" ? "wb" : mode);  // owns fd, which owns the handle
  if (f == nullptr) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    // Closing the descriptor also closes the handle it owns.
    _close(fd);
    return nullptr;
  }
  ec.clear();
  return f;
}

int archive_write_open_path(struct archive* a, const std::filesystem::path& path) {
  return archive_write_open_filename_w(a, path.c_str());
}

}  // namespace ombrix::platform
