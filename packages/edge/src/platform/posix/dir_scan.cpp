#include "platform/dir_scan.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/posix/stat_info.hpp"

namespace ombrix::platform {

struct DirectoryScan::Impl {
  DIR* dir = nullptr;
  unsigned char type = DT_UNKNOWN;  // of the entry returned last
  // A part of the listing: it ends before the first entry at or past `end`.
  // The first entry read tells no position of its own; it is another part's
  // when it is the first name at `end` (`next_first`).
  std::optional<std::uint64_t> end;
  std::optional<std::string> next_first;
  bool started = false;
  bool done = false;
  std::uint64_t position = 0;  // of the entry to be read next
  ~Impl() {
    if (dir) ::closedir(dir);
  }
};

namespace {

// ext4 (and ext2/3) lists an indexed folder in the order of its names'
// hashes, and its listing positions are those hashes (the major one's upper
// 31 bits above the minor one): a listing can start at any hash. A folder
// that is not indexed has byte positions, far below any part's start but 0.
constexpr unsigned long kExtMagic = 0xEF53;

std::uint64_t part_start(unsigned part, unsigned parts) {
  return ((0x80000000ull * part) / parts) << 32;
}

// Positions `dir` at `position`; false when the system refuses it.
bool seek_to(DIR* dir, std::uint64_t position) {
  const off_t at = static_cast<off_t>(position);
  if (::lseek(::dirfd(dir), at, SEEK_SET) != at) return false;
  ::seekdir(dir, static_cast<long>(position));
  return true;
}

}  // namespace

DirectoryScan::DirectoryScan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryScan::~DirectoryScan() = default;

std::unique_ptr<DirectoryScan> DirectoryScan::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = ::opendir(dir.c_str());
  if (!impl->dir) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<DirectoryScan>(new DirectoryScan(std::move(impl)));
}

std::unique_ptr<DirectoryScan> DirectoryScan::open_part(const std::filesystem::path& dir, unsigned part,
                                                        unsigned parts, std::error_code& ec) {
  auto scan = open(dir, ec);
  if (!scan || parts <= 1 || part >= parts) {
    if (scan && part >= parts) scan->impl_->done = true;
    return scan;
  }
  Impl& impl = *scan->impl_;
  struct statfs fs {};
  if (::fstatfs(::dirfd(impl.dir), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kExtMagic) {
    impl.done = part > 0;
    return scan;
  }
  // Byte positions (a folder not indexed) lie below every part's start but
  // the first, and the system refuses a seek that far.
  if (part > 0 && !seek_to(impl.dir, part_start(part, parts))) {
    impl.done = true;
    return scan;
  }
  if (part + 1 < parts) {
    const std::uint64_t end = part_start(part + 1, parts);
    impl.end = end;
    if (DIR* probe = ::opendir(dir.c_str())) {
      if (seek_to(probe, end)) {
        if (const dirent* first = ::readdir(probe)) impl.next_first = first->d_name;
      }
      ::closedir(probe);
    }
  }
  return scan;
}

std::optional<std::string_view> DirectoryScan::next(std::error_code& ec) {
  ec.clear();
  for (;;) {
    if (impl_->done) return std::nullopt;
    errno = 0;
    const dirent* entry = ::readdir(impl_->dir);
    if (!entry) {
      if (errno != 0) ec.assign(errno, std::generic_category());
      return std::nullopt;
    }
    const bool first = !std::exchange(impl_->started, true);
    const std::uint64_t position = std::exchange(impl_->position, static_cast<std::uint64_t>(entry->d_off));
    if (impl_->end && (first ? impl_->next_first == entry->d_name : position >= *impl_->end)) {
      impl_->done = true;
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    impl_->type = entry->d_type;
    return std::string_view(name);
  }
}

std::optional<EntryKind> DirectoryScan::listed_kind() const {
  switch (impl_->type) {
    case DT_REG:
      return EntryKind::Regular;
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::Other;
  }
}

namespace {

bool stat_at(DIR* dir, std::string_view name, int flags, struct stat& st, std::error_code& ec) {
  ec.clear();
  char z[NAME_MAX + 1];
  if (name.size() > NAME_MAX) {
    ec.assign(ENAMETOOLONG, std::generic_category());
    return false;
  }
  std::memcpy(z, name.data(), name.size());
  z[name.size()] = '\0';
  if (::fstatat(::dirfd(dir), z, &st, flags) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace

std::optional<FileTime> DirectoryScan::mtime(std::string_view name, std::error_code& ec) const {
  struct stat st {};
  if (!stat_at(impl_->dir, name, 0, st, ec)) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileInfo> DirectoryScan::entry(std::string_view name, std::error_code& ec) const {
  struct stat st {};
  if (!stat_at(impl_->dir, name, AT_SYMLINK_NOFOLLOW, st, ec)) return std::nullopt;
  return posix::file_info_from(st);
}

}  // namespace ombrix::platform
