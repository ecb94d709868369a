#pragma once
// The pending files of the spool folder as delivery needs them: the oldest
// few by last-write time, held by name, and the exact count; memory bounded by
// `held`, whatever the backlog. See docs/design/pending-index.md.
//
//   auto index = PendingIndex::shared_for(spool_dir);  // one per folder per process
//   co_await wait_until_deliverable(*index);
//   if (auto next = index->oldest()) send(spool_dir / next->name);
//   PendingSummary s = index->summary();                // count and oldest time
//
// Kept current by the folder-watch facility. Its walks of the folder (the
// first, a refill of the held files, a relisting after lost events) run on the
// runtime's blocking pool, started by whoever asks; without a runtime (a
// command, a test) they run in the asking thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/file_info.hpp"

namespace ombrix {

struct PendingFile {
  std::string name;  // directly in the spool folder
  platform::FileTime mtime;
};

struct PendingSummary {
  std::uint64_t count = 0;
  std::optional<platform::FileTime> oldest;
};

struct PendingIndexOptions {
  // A relisting for safety while the watch reports; after lost events,
  // errors and a replaced folder one runs at once.
  std::chrono::milliseconds relist_period{60 * 60 * 1000};
  // Without a watch (the facility failed), how often the folder is listed.
  std::chrono::milliseconds unwatched_relist_period{5 * 1000};
  // Pending files held by name: the oldest ones. A walk refills them when
  // fewer than an eighth remain.
  std::size_t held = 16'384;
  // The first walk offers what it has found so far as soon as it finds a
  // pending file, then at most once per this many names read (of any kind),
  // so that delivery need not wait for the end of a long walk.
  std::size_t offer_every = 65'536;
  // A large folder is walked in parts, one per this many bytes of the
  // folder itself, at most `walk_parts` (where the system can start a listing
  // part-way), by the walking thread and up to `walk_helpers` helpers on the
  // blocking pool, each taking the next part left. Readers beyond the
  // processors still pay on a loaded machine, which shares time by thread;
  // one of the pool's threads stays for the rest of the agent.
  std::uint64_t walk_part_bytes = 4u << 20;
  unsigned walk_parts = 16;
  unsigned walk_helpers = 2;
};

// Whether `name` is a pending spool file's name: its text after the last "."
// is exactly "pending".
bool is_pending_name(std::string_view name);

// The count and oldest time of the regular pending files of one listing (the
// status command). A folder that does not exist holds none; one that cannot be
// listed sets `ec` (its figures are unknown, not zero).
PendingSummary summarize_pending(const std::filesystem::path& spool_dir, std::error_code& ec);

class PendingIndex {
 public:
  // Starts nothing: the first query, or a wait, starts the first walk.
  explicit PendingIndex(std::filesystem::path spool_dir, PendingIndexOptions options = {});
  ~PendingIndex();
  PendingIndex(const PendingIndex&) = delete;
  PendingIndex& operator=(const PendingIndex&) = delete;

  // The index of `spool_dir` that this process shares (uploader, health
  // monitor); made when none is alive.
  static std::shared_ptr<PendingIndex> shared_for(const std::filesystem::path& spool_dir);

  const std::filesystem::path& spool_dir() const { return spool_dir_; }

  // Whether the first walk is done; before it the figures are not known.
  bool ready() const;
  // Whether files can be picked: the first walk is done or has offered what
  // it found so far (not necessarily the oldest of all yet).
  bool deliverable() const;
  // Starts what the index needs and waits until ready or `limit` passes;
  // returns ready(). Blocks the calling thread: not for a runtime worker.
  bool wait_ready(std::chrono::milliseconds limit) const;

  // The held entry with the smallest (last-write time, name), after taking the
  // changes seen so far.
  std::optional<PendingFile> oldest();
  // The same among the held entries whose name `leave_out` refuses.
  std::optional<PendingFile> oldest_except(const std::function<bool(std::string_view)>& leave_out);
  PendingSummary summary();

  // Starts the walk the index needs (the first, a refill, a relisting), unless
  // one runs; rethrows the failure of a walk that could not run.
  void start_work() const;

  // Calls `fn` once the first walk is done (at once when it is), from
  // whichever thread finds it done.
  void when_ready(std::function<void()> fn);
  // The same once the index is deliverable.
  void when_deliverable(std::function<void()> fn);

  // Leaves `name` out of the index for as long as that entry stays (a file
  // delivered or parked whose rename failed: it must not be sent again).
  void skip(std::string_view name);

  // Whether the folder is watched for changes (a full walk opens the watch).
  bool watched() const;

  // Completed full walks so far (the first included), and refills.
  std::uint64_t listings() const;
  std::uint64_t refills() const;

  struct Core;

 private:
  const std::filesystem::path spool_dir_;
  std::shared_ptr<Core> core_;
};

// Suspends the calling task, without holding a thread, until `index` is
// ready; starts its first walk. A walk that cannot be started fails the task.
boost::asio::awaitable<void> wait_until_ready(PendingIndex& index);
// The same until `index` is deliverable.
boost::asio::awaitable<void> wait_until_deliverable(PendingIndex& index);

}  // namespace ombrix
