#pragma once
// The pending files of the spool folder, ordered by last-write time, kept in
// memory so that the uploader's pick and the health figures cost O(log n)
// whatever else the folder holds (delivered files wait there for retention).
// See docs/design/pending-index.md.
//
//   auto index = PendingIndex::shared_for(spool_dir);  // one per folder per process
//   if (index->ready()) if (auto next = index->oldest()) send(spool_dir / next->name);
//   PendingSummary s = index->summary();                // count and oldest time
//
// Built by one listing on its own thread (never a runtime worker), kept current
// by the folder-watch facility, and listed again after lost events, when the
// folder is replaced, and every ten minutes for safety.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/file_info.hpp"

namespace ombrix {

namespace platform {
class FolderWatch;
}

struct PendingFile {
  std::string name;  // directly in the spool folder
  platform::FileTime mtime;
};

struct PendingSummary {
  std::uint64_t count = 0;
  std::optional<platform::FileTime> oldest;
};

struct PendingIndexOptions {
  std::chrono::milliseconds relist_period{10 * 60 * 1000};
  // How often the index thread takes the watch's events when nobody asks.
  std::chrono::milliseconds poll_period{1000};
  // Without a watch (the facility failed), how often the folder is listed.
  std::chrono::milliseconds unwatched_relist_period{5 * 1000};
};

// Whether `name` is a pending spool file's name: its text after the last "."
// is exactly "pending".
bool is_pending_name(std::string_view name);

// The count and oldest time of one listing (the status command).
PendingSummary summarize_pending(const std::filesystem::path& spool_dir);

class PendingIndex {
 public:
  // Starts building on its own thread at once.
  explicit PendingIndex(std::filesystem::path spool_dir, PendingIndexOptions options = {});
  ~PendingIndex();
  PendingIndex(const PendingIndex&) = delete;
  PendingIndex& operator=(const PendingIndex&) = delete;

  // The index of `spool_dir` that this process shares (uploader, health
  // monitor); made when none is alive.
  static std::shared_ptr<PendingIndex> shared_for(const std::filesystem::path& spool_dir);

  const std::filesystem::path& spool_dir() const { return spool_dir_; }

  // Whether the first listing is done; before it the index is empty.
  bool ready() const;
  // Waits until ready or `limit` passes; returns ready().
  bool wait_ready(std::chrono::milliseconds limit) const;

  // The pending entry with the smallest last-write time (of equal times, the
  // one indexed first), after taking the changes seen so far.
  std::optional<PendingFile> oldest();
  PendingSummary summary();

  // Calls `fn` once the first listing is done (at once when it is), from
  // whichever thread finds it done.
  void when_ready(std::function<void()> fn);

  // Leaves `name` out of the index for as long as that entry stays (a file
  // delivered or parked whose rename failed: it must not be sent again).
  void skip(std::string_view name);

  // Completed listings so far (the first included).
  std::uint64_t listings() const;

 private:
  using Key = std::pair<platform::FileTime, std::uint64_t>;
  struct Entry {
    platform::FileTime mtime;
    std::uint64_t seq = 0;
  };
  struct Table {
    std::map<Key, std::string> order;
    std::unordered_map<std::string, Entry> by_name;
    std::uint64_t next_seq = 0;
    void put(const std::string& name, platform::FileTime mtime);
    void erase(const std::string& name);
  };

  void run();
  void refresh(std::unique_lock<std::mutex>& lock);
  void take_events_locked();
  void recheck_locked(const std::string& name);
  void recheck_into(Table& table, const std::string& name) const;
  void rebuild(bool first);
  bool open_watch();

  const std::filesystem::path spool_dir_;
  const PendingIndexOptions options_;
  const platform::FileTime started_;

  std::mutex rebuild_mutex_;  // one listing at a time
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Table table_;
  std::set<std::string> skipped_;
  std::set<std::string> dirty_;  // names changed while a listing runs
  bool listing_ = false;
  bool ready_ = false;
  bool relist_wanted_ = false;
  bool stopping_ = false;
  std::uint64_t listings_ = 0;
  std::vector<std::function<void()>> on_ready_;
  std::unique_ptr<platform::FolderWatch> watch_;
  std::atomic<bool> stop_listing_{false};

  std::thread thread_;
};

// Suspends the calling task, without holding a thread, until `index` is ready.
boost::asio::awaitable<void> wait_until_ready(PendingIndex& index);

}  // namespace ombrix
