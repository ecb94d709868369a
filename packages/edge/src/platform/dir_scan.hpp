#pragma once
// The names of one folder, read straight from the system, with the
// last-write time of any entry looked up by name relative to the open folder.
// Cheaper than std::filesystem::directory_iterator over large folders (no
// path is built per entry, no lookup from the root per time).
//
//   std::error_code ec;
//   auto scan = platform::DirectoryScan::open(dir, ec);
//   while (auto name = scan->next(ec)) if (wanted(*name)) use(scan->mtime(*name, ec));
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_info.hpp"

namespace ombrix::platform {

class DirectoryScan {
 public:
  // Fails (sets `ec`) when `dir` cannot be opened as a folder.
  static std::unique_ptr<DirectoryScan> open(const std::filesystem::path& dir, std::error_code& ec);
  // Part `part` (from 0) of `parts` of the names, for readers of one large
  // folder side by side: together the parts hold each name that stays in the
  // folder once. Where the system cannot start a listing part-way, part 0
  // holds every name and the others none.
  static std::unique_ptr<DirectoryScan> open_part(const std::filesystem::path& dir, unsigned part, unsigned parts,
                                                  std::error_code& ec);
  ~DirectoryScan();
  DirectoryScan(const DirectoryScan&) = delete;
  DirectoryScan& operator=(const DirectoryScan&) = delete;

  // The next name ("." and ".." left out), valid until the next call; none at
  // the end, or after a failed read (which sets `ec`).
  std::optional<std::string_view> next(std::error_code& ec);

  // The kind of the entry that next() returned last, as the listing itself
  // reports it (a symbolic link as a link); none where the file system does
  // not say, and then only entry() can tell.
  std::optional<EntryKind> listed_kind() const;

  // The last-write time of the entry `name` (as returned by next()), following
  // a symbolic link the way std::filesystem::last_write_time does.
  std::optional<FileTime> mtime(std::string_view name, std::error_code& ec) const;

  // The metadata of the entry `name` itself: a symbolic link is reported as a
  // link, never followed.
  std::optional<FileInfo> entry(std::string_view name, std::error_code& ec) const;

 private:
  struct Impl;
  explicit DirectoryScan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
