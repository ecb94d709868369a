#pragma once
// What each system gives FileLock (platform/file_lock.cpp holds the rest).
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_io.hpp"

namespace ombrix::platform::lock_file {

// The lock file opened read-write, or read-only where this account may only
// read it (that locks as well), created when missing (mode 0600 and, when
// given, `owner`), never through a link: a descriptor, or -1 with `ec` set.
int open(const std::filesystem::path& path, const std::optional<FileOwner>& owner, std::error_code& ec);

// One try at the exclusive lock: true when taken; false with `ec` clear when
// another holder has it, set when the try failed.
bool try_lock(int fd, std::error_code& ec);

// Closes the descriptor, which ends the lock.
void close(int fd);

}  // namespace ombrix::platform::lock_file
