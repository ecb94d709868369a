#include "platform/file_io.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>

#include "platform/file_sync.hpp"
#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

// Opens `path` for reading; a folder opens too, so that it can be told apart.
windows::Handle open_to_read(const std::filesystem::path& path) {
  return windows::Handle(::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool is_folder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bh{};
  return ::GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Appends what is left to read of `h` to `out`; false (with `out` cleared)
// once it would hold more than `max_bytes`.
bool append_rest(HANDLE h, std::string& out, std::size_t max_bytes, std::error_code& ec) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return true;
      ec = windows::last_error();
      return true;
    }
    if (n == 0) return true;
    out.append(buf, n);
    if (out.size() > max_bytes) {
      out.clear();
      return false;
    }
  }
}

HANDLE os_handle(std::FILE* file) {
  int fd = ::_fileno(file);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  windows::Handle h = open_to_read(path);
  if (!h) return windows::last_error();
  if (is_folder(h.get())) return {EISDIR, std::generic_category()};
  std::error_code ec;
  append_rest(h.get(), out, out.max_size(), ec);
  return ec;
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                                  ReadRefusal& refusal) {
  out.clear();
  refusal = ReadRefusal::None;
  windows::Handle h = open_to_read(path);
  if (!h) return windows::last_error();
  if (is_folder(h.get())) return {EISDIR, std::generic_category()};
  // A device ("NUL", "CON") or a pipe has no end to read to.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    refusal = ReadRefusal::NotRegular;
    return {};
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return windows::last_error();
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    refusal = ReadRefusal::TooLarge;
    return {};
  }
  std::error_code ec;
  // The file may grow while it is read.
  if (!append_rest(h.get(), out, max_bytes, ec)) refusal = ReadRefusal::TooLarge;
  return ec;
}

// Windows files have no numeric user and group; their access rules are
// inherited from the folder.
std::optional<FileOwner> file_owner(const std::filesystem::path& /*path*/) { return std::nullopt; }

std::FILE* create_new_file(const std::filesystem::path& path, std::filesystem::perms /*mode*/, std::error_code& ec) {
  ec.clear();
  // CREATE_NEW fails on any existing name, a link included, which is never followed.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, windows::kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = windows::last_error();
    return nullptr;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ec.assign(errno != 0 ? errno : EMFILE, std::generic_category());
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "wb");
  if (f == nullptr) {
    ec.assign(errno != 0 ? errno : ENOMEM, std::generic_category());
    ::_close(fd);
  }
  return f;
}

std::error_code set_owner(std::FILE* /*file*/, FileOwner /*owner*/) { return {}; }

std::error_code set_mode(std::FILE* /*file*/, std::filesystem::perms /*mode*/) { return {}; }

std::error_code create_folder(const std::filesystem::path& path, std::filesystem::perms /*mode*/, bool& created) {
  created = false;
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    std::error_code err = windows::last_error();
    if (err.value() == ERROR_ALREADY_EXISTS) {
      DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return err;
  }
  created = true;
  return {};
}

std::error_code check_writable(const std::filesystem::path& path) {
  windows::Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, windows::kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return windows::last_error();
  if (!::CloseHandle(h.release())) return windows::last_error();
  return {};
}

std::error_code sync_file(std::FILE* file) {
  HANDLE h = os_handle(file);
  if (h == INVALID_HANDLE_VALUE) return {EBADF, std::generic_category()};
  if (!::FlushFileBuffers(h)) {
    // Only a handle that may write can flush; the cache is the file's, so a
    // writing handle reopened from a reading one flushes what any wrote.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return windows::last_error();
    windows::Handle writer(::ReOpenFile(h, GENERIC_WRITE, windows::kShareAll, 0));
    if (!writer) return windows::last_error();
    if (!::FlushFileBuffers(writer.get())) return windows::last_error();
  }
  if (sync_observed()) {
    std::error_code ec;
    if (auto info = windows::info_of(h, ec)) report_synced(info->device, info->inode);
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // NTFS logs a folder's entries in its journal: a completed rename is as
  // durable as the volume. Only that the folder is there is checked.
  windows::Handle h = windows::open_for_metadata(folder.empty() ? std::filesystem::path(L".") : folder, true);
  if (!h) return windows::last_error();
  return {};
}

}  // namespace ombrix::platform
