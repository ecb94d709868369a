#include "platform/file_reader.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

enum Code { kNotRegular = 1, kShrank = 2 };

class FileReaderCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file_reader"; }
  std::string message(int code) const override {
    return code == kShrank ? "file shrank while it was read" : "not a regular file";
  }
  // A file that lost bytes under the reader is a failed read like any other.
  std::error_condition default_error_condition(int code) const noexcept override {
    if (code == kShrank) return std::errc::io_error;
    return {code, *this};
  }
};

const std::error_category& file_reader_category() {
  static const FileReaderCategory category;
  return category;
}

// One buffer per pass, reused for every read (see the POSIX reader).
constexpr std::size_t kBuffer = std::size_t{128} << 10;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

bool is_not_a_regular_file(const std::error_code& ec) noexcept {
  return (ec.category() == file_reader_category() && ec.value() == kNotRegular) ||
         (ec.category() == std::generic_category() && (ec.value() == ELOOP || ec.value() == EISDIR));
}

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
    ec.assign(kNotRegular, file_reader_category());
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

std::error_code FileReader::read_all_in_order(
    const std::function<void(const unsigned char*, std::size_t)>& sink) const {
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::uint64_t offset = 0;
  while (offset < size_) {
    std::error_code ec;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - offset));
    const std::size_t got = read_at(offset, buffer.get(), want, ec);
    if (ec) return ec;
    if (got == 0) return {kShrank, file_reader_category()};
    sink(reinterpret_cast<const unsigned char*>(buffer.get()), got);
    offset += got;
  }
  return {};
}

}  // namespace ombrix::platform
