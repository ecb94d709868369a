#pragma once
// Whole-file reads and the durability steps of a file replacement.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace ombrix::platform {

// Reads the whole file with open/read (interrupted reads repeated). A folder
// fails with the system's error instead of reading as empty.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

enum class ReadRefusal { None, NotRegular, TooLarge };

// Reads the whole file, refusing before the first byte anything that is not a
// regular file (a FIFO would block, a device never end) and a file of more
// than `max_bytes`. A folder fails with the system's error (EISDIR).
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                                  ReadRefusal& refusal);

struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The owner of what `path` names (links followed).
std::optional<FileOwner> file_owner(const std::filesystem::path& path);

// Creates `path` for writing, O_CREAT|O_EXCL without following a link, with
// `mode` (less the umask) from its first instant.
std::FILE* create_new_file(const std::filesystem::path& path, std::filesystem::perms mode, std::error_code& ec);

// Gives an open file `owner`'s user and group (fchown); when the process may
// not give it the user, at least the group. The error of the last try.
std::error_code set_owner(std::FILE* file, FileOwner owner);
// Gives an open file its permission bits (fchmod).
std::error_code set_mode(std::FILE* file, std::filesystem::perms mode);

// Creates one folder with exactly `mode` (mkdir, then chmod so that the umask
// does not change it); `created` tells whether it was new. An existing folder
// is success and keeps its mode.
std::error_code create_folder(const std::filesystem::path& path, std::filesystem::perms mode, bool& created);

// Opens an existing file for writing without truncating it and closes it again:
// tells whether a replacement would be refused, without touching the file.
std::error_code check_writable(const std::filesystem::path& path);

// Flushes an open file's data to the device.
std::error_code sync_file(std::FILE* file);

// For tests of the durability order: called by every successful sync_file
// with the device and inode of the file it flushed. Cleared with an empty one.
using SyncObserver = std::function<void(std::uint64_t device, std::uint64_t inode)>;
void set_sync_observer(SyncObserver observer);
// Flushes a folder's entries (a completed rename) to the device.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace ombrix::platform
