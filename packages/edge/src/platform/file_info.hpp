#pragma once
// The metadata of one directory entry as the system reports it, including the
// entry's identity, which std::filesystem does not expose.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace ombrix::platform {

// A last-write time: whole seconds since the Unix epoch and nanoseconds.
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 ..< 1e9

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

enum class EntryKind { Regular, Directory, Symlink, Other };

struct FileInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  FileTime mtime;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};

// Which version of a file a name shows: another file there, or the same one
// written again, is another version.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime mtime;
  bool operator==(const FileVersion&) const = default;
};

inline FileVersion version_of(const FileInfo& info) { return {info.device, info.inode, info.size, info.mtime}; }

// The instant as a FileTime (floor to whole seconds, then the remainder).
inline FileTime to_file_time(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return FileTime{static_cast<std::int64_t>(secs.time_since_epoch().count()), static_cast<std::uint32_t>(ns)};
}

// Whole seconds from `then` to `now` (fraction dropped), or none when `then`
// lies after `now`. Computed in unsigned 64 bits, so extreme times cannot overflow.
inline std::optional<std::uint64_t> whole_seconds_since(FileTime then, FileTime now) noexcept {
  if (then > now) return std::nullopt;
  // now >= then, so the difference is non-negative; it may exceed int64.
  auto secs = static_cast<std::uint64_t>(now.sec) - static_cast<std::uint64_t>(then.sec);
  if (now.nsec < then.nsec) secs -= 1;
  return secs;
}

// Whether `now - then` is strictly greater than `max_s` seconds, at full
// precision; false when `then` lies after `now`.
inline bool older_than(FileTime then, FileTime now, std::uint64_t max_s) noexcept {
  if (then > now) return false;
  auto secs = static_cast<std::uint64_t>(now.sec) - static_cast<std::uint64_t>(then.sec);
  std::uint32_t frac = now.nsec;
  if (now.nsec < then.nsec) {
    secs -= 1;
    frac += 1'000'000'000u - then.nsec;
  } else {
    frac -= then.nsec;
  }
  return secs > max_s || (secs == max_s && frac > 0);
}

// Metadata of the entry itself (a symbolic link is reported as a link).
std::optional<FileInfo> entry_info(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Metadata of what the path resolves to, following symbolic links.
std::optional<FileInfo> resolved_info(const std::filesystem::path& path, std::error_code& ec) noexcept;

}  // namespace ombrix::platform
