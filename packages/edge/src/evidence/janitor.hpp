#pragma once
// The retention janitor: deletes files older than the retention period and
// recycles storage when the video volume runs low.
//
// Its walks never follow symbolic links and never delete one: a link is never
// descended into nor removed, so a link inside the video folder can neither
// lead a sweep to files elsewhere nor be lost by its own age. When the spool folder lies inside the
// video folder, the video walks leave it alone (the spool has its own rules).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "platform/file_info.hpp"
#include "recording/disk.hpp"

namespace ombrix {

// Identity of a folder that a walk must not enter.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Deletes every file below `folder` (recursively) whose age at `now` is
// strictly greater than `max_age_s`; with `only_uploaded`, only files whose
// extension is exactly "uploaded". Future times, folders and links are kept.
// Returns the number of files deleted.
std::uint64_t purge_files_older_than(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                                     std::uint64_t max_age_s, bool only_uploaded,
                                     std::optional<FolderIdentity> skip = std::nullopt);

struct CollectedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  platform::FileTime mtime;
};

// Appends the files below `folder` whose extension equals one of `extensions`
// (ASCII case ignored), recursively in listing order.
void collect_files_by_extension(const std::filesystem::path& folder, const std::vector<std::string_view>& extensions,
                                std::vector<CollectedFile>& out, std::optional<FolderIdentity> skip = std::nullopt);

// The matching files as (path, size), oldest last-write time first; ties keep
// their collection order.
std::vector<std::pair<std::filesystem::path, std::uint64_t>> list_files_oldest_first(
    const std::filesystem::path& folder, const std::vector<std::string_view>& extensions,
    std::optional<FolderIdentity> skip = std::nullopt);

// Candidates kept per walk of the tree: the first walk keeps the oldest
// `first` (enough for a usual shortfall); a further walk as many as the files
// deleted so far suggest are still needed, up to `max` (about 18 MiB).
struct RecycleBatches {
  std::size_t first = 16384;
  std::size_t max = 131072;
};

// Recycling: deletes the matching files below `folder` oldest first (of equal
// times, by path) until the bytes freed reach `needed` or none is left, in
// memory bounded whatever the tree holds (repeated walks, each keeping only a
// batch of the oldest). Only files on the volume of `folder` itself are
// deleted (a volume mounted inside it is not entered), and a file counts as
// freed only when it was its last link. Returns the bytes freed.
std::uint64_t delete_oldest_files(const std::filesystem::path& folder, const std::vector<std::string_view>& extensions,
                                  std::uint64_t needed, std::optional<FolderIdentity> skip = std::nullopt,
                                  RecycleBatches batches = {});

// GiB to bytes, cut to a whole number: 0 for NaN or below zero, the largest
// u64 above its range.
std::uint64_t gib_to_bytes_saturating(double gib);

// The identity of the folder `path` resolves to, or none.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

struct RetentionJanitor {
  explicit RetentionJanitor(StorageConfig settings, FreeSpaceFn free_space = free_space_gb)
      : settings(std::move(settings)),
        free_space(std::move(free_space)),
        recycle(RecycleRequest::shared_for(this->settings.video_dir)) {}

  StorageConfig settings;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  FreeSpaceFn free_space;
  // Calls for recycling between the free-space ticks (the loop listens).
  std::shared_ptr<RecycleRequest> recycle;

  void retention_sweep() { retention_sweep(std::chrono::system_clock::now()); }
  void retention_sweep(std::chrono::system_clock::time_point now);
  // Deletes only files on the video folder's volume, the spool's included.
  // Returns whether the volume needed nothing or the target was reached.
  bool recycle_storage();
};

// Leftover temporary spool files older than this are deleted by the sweep.
inline constexpr std::uint64_t kPartialSpoolMaxAgeS = 3600;

struct JanitorTimings {
  std::chrono::steady_clock::duration retention_period = std::chrono::seconds(3600);
  std::chrono::steady_clock::duration free_space_period = std::chrono::seconds(300);
};

// The janitor's loop. The first tick of each interval does no work; then each
// due tick runs its cycle (a coin decides when both are due), and a call on
// `recycle` runs the free-space check at once. Ends when `running` is found
// cleared.
boost::asio::awaitable<void> run_janitor_loop(RetentionJanitor janitor, JanitorTimings timings);

// The task `run` starts last.
boost::asio::awaitable<void> run_janitor(SharedConfig config);

}  // namespace ombrix
