/*
 * Tells which of the given files a process holds open for writing, on Linux. It lists
 * /proc/<pid>/fd and reads the flags of each entry in fdinfo. Each write-only or read-write
 * descriptor of a regular file becomes a device and inode pair, and each given path is kept when
 * its pair is among them. Descriptors or processes that vanish while being read count as not open,
 * not as errors.
 */
#include "platform/open_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The access mode from an fdinfo entry ("flags:\t0100001"), or -1.
int access_mode(int info_dir, const char* name, std::error_code& ec) {
  Fd f{::openat(info_dir, name, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Closed since it was listed: not open at all.
    if (errno != ENOENT) ec.assign(errno, std::generic_category());
    return -1;
  }
  char buf[512];
  ssize_t n;
  do {
    n = ::read(f.fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != ENOENT) ec.assign(errno, std::generic_category());  // closed meanwhile
    return -1;
  }
  // The read stops one byte short so the terminator fits, and only the first 511 bytes are
  // searched.
  buf[n] = '\0';
  const char* at = std::strstr(buf, "flags:");
  if (!at) return -1;
  // The field is octal: "0100001" masked with O_ACCMODE gives 1, which is O_WRONLY on Linux.
  long flags = std::strtol(at + 6, nullptr, 8);
  return static_cast<int>(flags & O_ACCMODE);
}

// Every regular file `pid` holds open for writing.
std::vector<FileId> written_by(int pid, std::error_code& ec) {
  std::vector<FileId> out;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  // A process that is gone (ENOENT, ESRCH) gives an empty list and no error.
  int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno != ENOENT && errno != ESRCH) ec.assign(errno, std::generic_category());
    return out;
  }
  // On success fdopendir owns dfd and closedir closes it. On failure dfd is closed by hand.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ec.assign(errno, std::generic_category());
    ::close(dfd);
    return out;
  }
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo", pid);
  Fd info{::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (info.fd < 0) {
    if (errno != ENOENT && errno != ESRCH) ec.assign(errno, std::generic_category());
    ::closedir(dir);
    return out;
  }
  for (;;) {
    // errno is cleared so that the end of the listing can be told apart from a read error.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      // A process that ends while it is read reports ESRCH or nothing.
      if (errno != 0 && errno != ESRCH && errno != ENOENT) ec.assign(errno, std::generic_category());
      break;
    }
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Follows the descriptor's link to the open file itself.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    // An error stops the scan, and the caller then drops the partial list.
    int mode = access_mode(info.fd, e->d_name, ec);
    if (ec) break;
    if (mode == O_WRONLY || mode == O_RDWR) {
      out.push_back(FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<FileId> files_open_for_writing(int pid, std::span<const std::filesystem::path> files,
                                           std::error_code& ec) {
  ec.clear();
  std::vector<FileId> held = written_by(pid, ec);
  std::vector<FileId> out;
  // With nothing held for writing, no path can match, so none is stat'ed.
  if (ec || held.empty()) return out;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // gone: not held
      ec.assign(errno, std::generic_category());
      return {};
    }
    const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // Device and inode match a file under any of its hard-link names.
    if (std::find(held.begin(), held.end(), id) != held.end()) out.push_back(id);
  }
  return out;
}

int this_process_id() noexcept { return static_cast<int>(::getpid()); }

}  // namespace ombrix::platform
