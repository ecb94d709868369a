#pragma once
// Changes to the entries directly in one folder (not in its subfolders), as
// the system reports them. A hint that keeps an in-memory view of the folder
// current between listings; a full listing stays the truth at start, after
// Overflow or Gone, and now and then as a safety net.
//
// inotify here (one instance per process, shared by every watch, so a store's
// many folders cost one descriptor); ReadDirectoryChangesW serves on Windows.
//
//   std::error_code ec;
//   auto watch = platform::FolderWatch::open(dir, ec);
//   for (const auto& e : watch->take(ec)) if (e.change == FolderChange::Closed) finished(e.name);
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ombrix::platform {

enum class FolderChange {
  Closed,      // a file opened for writing was closed (never on Windows: see below)
  Added,       // created, or moved in
  Removed,     // deleted, or moved out
  Attributes,  // metadata changed, e.g. its last-write time was set (a write
               // sets it too: a file being written reports this, once per take)
  Overflow,    // events were lost: list the folder again
  Gone,        // the folder itself was removed or moved: open it again
};

struct FolderEvent {
  FolderChange change;
  std::string name;  // the entry's name; empty for Overflow and Gone
};

// Whether Closed is ever reported. ReadDirectoryChangesW has no such event:
// there a file is closed once its writer no longer holds it, which the
// watcher must find out itself (see open_files.hpp).
bool folder_watch_reports_closes() noexcept;

class FolderWatch {
 public:
  // Fails (sets `ec`) when `dir` is not a folder that can be watched. A link
  // to a folder is followed: the watch sees what is written through the link.
  static std::unique_ptr<FolderWatch> open(const std::filesystem::path& dir, std::error_code& ec);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Every event queued so far, oldest first, without waiting; the cost is
  // proportional to the events, never to the folder. After Gone nothing more
  // is reported. Events not taken for long are dropped for one Overflow, so a
  // watch nobody reads holds bounded memory. Safe from any thread.
  std::vector<FolderEvent> take(std::error_code& ec);

 private:
  struct Impl;
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
