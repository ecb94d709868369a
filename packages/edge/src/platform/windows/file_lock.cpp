#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <thread>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

// The lock file, opened read-write (created when missing) or, where this
// account may only read it, read-only: a read-only handle locks as well.
// Never through a link.
HANDLE open_lock_file(const std::filesystem::path& path) {
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, windows::kShareAll, nullptr, OPEN_ALWAYS,
                           kFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(path.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  return h;
}

void close_fd(int fd) {
  if (fd >= 0) ::_close(fd);  // closing the handle ends the lock
}

}  // namespace

FileLock::~FileLock() { close_fd(fd_); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                           std::optional<FileOwner> /*owner*/, std::error_code& ec) {
  ec.clear();
  HANDLE h = open_lock_file(path);
  if (h == INVALID_HANDLE_VALUE) {
    ec = windows::last_error();
    return {};
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ec.assign(errno != 0 ? errno : EMFILE, std::generic_category());
    ::CloseHandle(h);
    return {};
  }
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};  // the lock covers every byte the file may ever hold
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return lock;
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      ec = windows::last_error();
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
