/*
 * Holds a descriptor whose lock ends when it is closed; a move hands the descriptor over and
 * leaves -1 behind.
 */
#include "platform/file_lock.hpp"

#include <thread>

#include "platform/file_lock_system.hpp"

namespace ombrix::platform {

FileLock::~FileLock() {
  if (fd_ >= 0) lock_file::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) lock_file::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                           std::optional<FileOwner> owner, std::error_code& ec) {
  ec.clear();
  int fd = lock_file::open(path, owner, ec);
  if (fd < 0) return {};
  FileLock lock(fd);
  // The loop polls every 20 ms until the deadline; a wait of zero still makes one try before
  // timing out.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (lock_file::try_lock(fd, ec)) return lock;
    // A failed try, unlike a busy lock, ends at once; the descriptor closes as lock is destroyed.
    if (ec) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      ec = std::make_error_code(std::errc::timed_out);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::platform
