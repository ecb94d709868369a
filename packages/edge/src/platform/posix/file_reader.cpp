#include "platform/file_reader.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {

std::unique_ptr<FileReader> FileReader::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace ombrix::platform
