#include "platform/file_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file_reader"; }
  std::string message(int) const override { return "not a regular file"; }
};

const std::error_category& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

// A window's mapping; 1 MiB keeps what the process holds small, and mapping
// costs next to nothing beside hashing it.
constexpr std::size_t kWindow = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

class Mapping {
 public:
  Mapping(int fd, std::uint64_t offset, std::size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
      err_ = errno;
      return;
    }
    data_ = static_cast<const unsigned char*>(p);
    (void)::madvise(p, n, MADV_SEQUENTIAL);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), n_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Faults every page in now: a failing read says so here, where touching the
  // page later would raise SIGBUS.
  int populate() {
    if (data_ == nullptr) return err_;
    for (;;) {
      if (::madvise(const_cast<unsigned char*>(data_), n_, MADV_POPULATE_READ) == 0) return 0;
      if (errno != EINTR && errno != EAGAIN) return errno;
    }
  }
  const unsigned char* data() const { return data_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t n_;
  int err_ = 0;
};

}  // namespace

bool is_not_a_regular_file(const std::error_code& ec) noexcept {
  return ec.category() == not_regular_category() ||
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
    ec.assign(1, not_regular_category());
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
  std::uint64_t offset = 0;
  while (offset < size_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset));
    Mapping window(fd_, offset, n);
    int err = window.populate();
    if (err == EINVAL || err == ENOSYS || err == ENODEV) break;  // no mapping here: read instead
    if (err == EFAULT || err == EHWPOISON) err = EIO;  // the page could not be read
    if (err != 0) return {err, std::generic_category()};
    const unsigned char* p = window.data();
    // The hardware prefetcher stops at page ends; asking for the start of
    // the next page keeps a cold page from stalling each one.
    for (std::size_t at = 0; at < n; at += kPage) {
      if (at + kPage < n) {
        __builtin_prefetch(p + at + kPage);
        __builtin_prefetch(p + at + kPage + 64);
      }
      sink(p + at, std::min(kPage, n - at));
    }
    offset += n;
  }
  if (offset >= size_) return {};
  std::vector<char> buffer(kWindow);
  while (offset < size_) {
    std::error_code ec;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    const std::size_t got = read_at(offset, buffer.data(), want, ec);
    if (ec) return ec;
    if (got == 0) break;  // cut short since it was opened
    sink(reinterpret_cast<const unsigned char*>(buffer.data()), got);
    offset += got;
  }
  return {};
}

}  // namespace ombrix::platform
