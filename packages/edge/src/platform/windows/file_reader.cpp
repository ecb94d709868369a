#include "platform/file_reader.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

std::unique_ptr<FileReader> FileReader::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Shared for deletion too: a writer may replace the file atomically while
  // it is read (ffmpeg's still frame), and must never be refused for it.
  // A link is opened as itself, and then refused: its bytes are not what was
  // handed over.
  HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                 FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    ec = windows::last_error();
    return nullptr;
  }
  windows::Handle h(raw);
  auto info = windows::info_of(h.get(), ec);
  if (!info) return nullptr;
  if (info->kind == EntryKind::Symlink) {
    ec.assign(ELOOP, std::generic_category());
    return nullptr;
  }
  if (info->kind == EntryKind::Directory) {
    ec.assign(EISDIR, std::generic_category());
    return nullptr;
  }
  if (info->kind != EntryKind::Regular) {
    ec = not_regular();
    return nullptr;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ec.assign(errno != 0 ? errno : EMFILE, std::generic_category());
    return nullptr;
  }
  h.release();  // the descriptor owns it now
  return std::unique_ptr<FileReader>(new FileReader(fd, info->size));
}

FileReader::~FileReader() { ::_close(fd_); }

std::size_t FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t n,
                                std::error_code& ec) const {
  ec.clear();
  HANDLE h = handle_of(fd_);
  std::size_t got = 0;
  while (got < n) {
    // The offset travels with each read: no shared file position, so
    // several threads may read at once.
    const std::uint64_t at = offset + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(h, buffer + got, want, &r, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      ec = windows::last_error();
      return 0;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

// Opened with FILE_FLAG_SEQUENTIAL_SCAN already.
void FileReader::will_read_in_order() const {}

}  // namespace ombrix::platform
