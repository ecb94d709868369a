#include "platform/file_lock.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

int open_lock_file(const char* path, bool& created) {
  created = false;
  for (;;) {
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno == EINTR) {
      if (fd >= 0) return fd;
      continue;
    }
    if (errno == EACCES) {
      // A lock file of another owner: a read-only descriptor locks as well.
      fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0 || errno != EINTR) return fd;
      continue;
    }
    if (errno != ENOENT) return -1;
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) return -1;
  }
}
}  // namespace

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                           std::optional<FileOwner> owner, std::error_code& ec) {
  ec.clear();
  bool created = false;
  int fd = open_lock_file(path.c_str(), created);
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  FileLock lock(fd);
  if (created && owner) (void)::fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ec = last_error();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ec = std::make_error_code(std::errc::timed_out);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::platform
