#pragma once
// Which files a process holds open for writing, read from the process's own
// descriptor table. Asks the process nothing and takes no lease or lock, so
// the writer is never held up and no signal can come of it.
//
//   std::error_code ec;
//   auto ids = platform::files_open_for_writing(child.pid(), ec);
//   bool writing = std::ranges::find(ids, platform::FileId{info.device, info.inode}) != ids.end();
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ombrix::platform {

// A file's identity on this machine, whatever name reaches it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The regular files `pid` holds open for writing (Linux: /proc/<pid>/fd and
// fdinfo). A process that has ended holds none. Sets `ec` when it cannot tell
// (no descriptor left to read the table with, no access to it).
std::vector<FileId> files_open_for_writing(int pid, std::error_code& ec);

// The same with the path by which the system names each file now (absolute,
// links resolved; empty when it cannot say), for telling a process's own
// output from what a loaded library keeps open.
struct OpenFile {
  FileId id;
  std::filesystem::path path;
};
std::vector<OpenFile> open_files_for_writing(int pid, std::error_code& ec);

// This process's own id (tests stand in for a writer with it).
int this_process_id() noexcept;

}  // namespace ombrix::platform
