/*
 * Provides POSIX file operations on paths and stdio files: reading whole files within a size
 * limit, creating files and folders with exact permissions, changing owners and modes, and
 * flushing files and folders to disk. An Fd guard closes each descriptor it owns on every return
 * path, and opens are retried while interrupted by a signal. sync_file reports the flushed file's
 * device and inode to the sync observer only when one is set.
 */
#include "platform/file_io.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_sync.hpp"

namespace ombrix::platform {

namespace {
// Falls back to EIO when errno is 0, so a failure never yields an empty, successful-looking error
// code.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Lets the caller see close's error. The guard then holds -1 and closes nothing more.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Appends what is left to read of `fd` to `out`; false (with `out` cleared)
// once it would hold more than `max_bytes`.
bool append_rest(int fd, std::string& out, std::size_t max_bytes, std::error_code& ec) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      // A read error still returns true: the error goes to ec and out keeps what was read.
      return true;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so out may exceed max_bytes by up to one 64 KiB buffer before it
    // is cleared.
    if (out.size() > max_bytes) {
      out.clear();
      return false;
    }
  }
}
}  // namespace

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  std::error_code ec;
  append_rest(fd.get(), out, out.max_size(), ec);
  return ec;
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                                  ReadRefusal& refusal) {
  out.clear();
  refusal = ReadRefusal::None;
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
  if (!S_ISREG(st.st_mode)) {
    refusal = ReadRefusal::NotRegular;
    return {};
  }
  // A file already larger than the limit is refused before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refusal = ReadRefusal::TooLarge;
    return {};
  }
  std::error_code ec;
  // The file may grow while it is read.
  if (!append_rest(fd.get(), out, max_bytes, ec)) refusal = ReadRefusal::TooLarge;
  return ec;
}

std::optional<FileOwner> file_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileOwner{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid)};
}

std::FILE* create_new_file(const std::filesystem::path& path, std::filesystem::perms mode, std::error_code& ec) {
  ec.clear();
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode & std::filesystem::perms::mask));
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ec = last_error();
    ::close(fd);
  }
  return f;
}

std::error_code set_owner(std::FILE* file, FileOwner owner) {
  int fd = ::fileno(file);
  if (fd < 0) return last_error();
  if (::fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) == 0) return {};
  // When the user id cannot be set, the group alone is tried (-1 leaves the user unchanged); only
  // that second failure is reported.
  return ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(owner.gid)) == 0 ? std::error_code{} : last_error();
}

std::error_code set_mode(std::FILE* file, std::filesystem::perms mode) {
  int fd = ::fileno(file);
  if (fd < 0) return last_error();
  return ::fchmod(fd, static_cast<mode_t>(mode & std::filesystem::perms::mask)) == 0 ? std::error_code{}
                                                                                     : last_error();
}

std::error_code create_folder(const std::filesystem::path& path, std::filesystem::perms mode, bool& created) {
  created = false;
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  if (::mkdir(path.c_str(), bits) != 0) {
    int err = errno;
    struct stat st {};
    // An existing folder counts as success with created false; an existing non-folder keeps the
    // EEXIST error.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
  }
  created = true;
  // chmod after mkdir applies the exact bits, which mkdir narrowed by the umask.
  return ::chmod(path.c_str(), bits) == 0 ? std::error_code{} : last_error();
}

std::error_code check_writable(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO without a reader from blocking the open; for such a FIFO the open
  // fails with ENXIO instead.
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return last_error();
  return fd.close();
}

std::error_code sync_file(std::FILE* file) {
  int fd = ::fileno(file);
  if (fd < 0) return last_error();
  if (::fsync(fd) != 0) return last_error();
  struct stat st {};
  // The fstat runs only when an observer is set. A failed fstat skips the report without failing
  // the sync.
  if (sync_observed() && ::fstat(fd, &st) == 0) {
    report_synced(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // An empty path means the current folder.
  Fd fd(open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace ombrix::platform
