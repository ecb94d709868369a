#pragma once
// An advisory lock on a file that cooperating commands take around a
// read-modify-write of a file they share.
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_io.hpp"

namespace ombrix::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens `path` (created with mode 0600 and, when given, `owner`; never
  // through a link) and takes an exclusive lock on it, trying until `wait`
  // has passed. Fails with errc::timed_out when another holder keeps it.
  static FileLock acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                          std::optional<FileOwner> owner, std::error_code& ec);

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ombrix::platform
