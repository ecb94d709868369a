/*
 * Opens, creates and exclusively flock-locks lock files for the lock_file layer, retrying calls
 * cut short by signals.
 */
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file_lock_system.hpp"

namespace ombrix::platform::lock_file {

namespace {
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Retries until an existing file opens or a new one is created. If another process creates the
// file between the ENOENT and the O_EXCL open, EEXIST loops back to opening it.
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

int open(const std::filesystem::path& path, const std::optional<FileOwner>& owner, std::error_code& ec) {
  bool created = false;
  int fd = open_lock_file(path.c_str(), created);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  // Only a file this call created is handed to owner. A failed chown is ignored, and the lock
  // still works.
  if (created && owner) (void)::fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid));
  return fd;
}

bool try_lock(int fd, std::error_code& ec) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another holder has the lock: false with ec untouched. Other errors set ec.
    if (errno != EWOULDBLOCK) ec = last_error();
    return false;
  }
}

void close(int fd) { ::close(fd); }

}  // namespace ombrix::platform::lock_file
