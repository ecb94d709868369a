#include "platform/file_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One buffer per pass, reused for every read: small enough to stay in the
// processor's cache while it is hashed, large enough that system calls cost
// next to nothing (64-256 KiB measured best here; 1 MiB already falls out).
constexpr std::size_t kBuffer = std::size_t{128} << 10;

}  // namespace

bool is_not_a_regular_file(const std::error_code& ec) noexcept {
  return (ec.category() == file_reader_category() && ec.value() == kNotRegular) ||
         (ec.category() == std::generic_category() && (ec.value() == ELOOP || ec.value() == EISDIR));
}

std::unique_ptr<FileReader> FileReader::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Without O_NONBLOCK a FIFO would block the open until a writer appears.
  // A link is never followed: its bytes are not what was handed over.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    ec.assign(EISDIR, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  // A device or FIFO has no size fixed at open and could be read forever.
  if (!S_ISREG(st.st_mode)) {
    ec.assign(kNotRegular, file_reader_category());
    ::close(fd);
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileReader::~FileReader() { ::close(fd_); }

std::size_t FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t n,
                                std::error_code& ec) const {
  ec.clear();
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buffer + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      return 0;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::error_code FileReader::read_all_in_order(
    const std::function<void(const unsigned char*, std::size_t)>& sink) const {
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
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
