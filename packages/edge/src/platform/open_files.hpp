#pragma once
// Which of some files a process holds open for writing. Asks the process
// nothing and takes no lease or lock, so the writer is never held up and no
// signal can come of it.
//
//   std::error_code ec;
//   auto ids = platform::files_open_for_writing(child.pid(), staged_paths, ec);
//   bool writing = std::ranges::find(ids, platform::FileId{info.device, info.inode}) != ids.end();
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace ombrix::platform {

// A file's identity on this machine, whatever name reaches it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The identities of those of `files` that `pid` holds open for writing. Linux
// reads the process's descriptor table (/proc/<pid>/fd and fdinfo). Windows
// tells that some process holds a file with write access (an open that denies
// writing is refused with a sharing violation), not which one: ask only of
// files that no process but `pid` writes. A process that has ended holds
// none, and a file that is gone is not held. Sets `ec` when it cannot tell
// (no access to the table or the file).
std::vector<FileId> files_open_for_writing(int pid, std::span<const std::filesystem::path> files,
                                           std::error_code& ec);

// This process's own id (tests stand in for a writer with it).
int this_process_id() noexcept;

}  // namespace ombrix::platform
