#pragma once
// The health monitor: free space of the video volume and the spool backlog,
// measured once a minute into HealthState.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/health_state.hpp"
#include "config/config.hpp"
#include "evidence/pending_index.hpp"
#include "recording/disk.hpp"

namespace ombrix {

inline constexpr double kDiskLowPct = 15.0;
inline constexpr std::uint64_t kSpoolBacklogAgeS = 21'600;

// The volume measurement as the monitor sees it; tests substitute their own.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;

struct SpoolBacklog {
  std::uint64_t count = 0;         // pending spool files
  std::uint64_t oldest_age_s = 0;  // of the oldest pending file, whole seconds; 0 when none or in the future
};

// The backlog at `now` from the pending files' count and oldest time.
SpoolBacklog spool_backlog(const PendingSummary& pending, std::chrono::system_clock::time_point now);

class HealthMonitor {
 public:
  // The spool figures come from the process's pending index of `spool_dir`.
  HealthMonitor(std::filesystem::path video_dir, std::filesystem::path spool_dir, DiskSpaceFn disk = disk_space)
      : video_dir_(std::move(video_dir)),
        spool_dir_(std::move(spool_dir)),
        disk_(std::move(disk)),
        index_(PendingIndex::shared_for(spool_dir_)) {}

  // One cycle: measure, then store the figures and the three conditions under
  // one hold of the write lock. Waits for the index's first listing.
  void run_once(std::chrono::system_clock::time_point now, HealthCell& health) const;

  PendingIndex& index() const { return *index_; }

  // Calls the janitor's recycling (`request`) whenever a cycle finds less than
  // `below_gb` free on the video volume.
  void call_recycling_below(double below_gb, std::shared_ptr<RecycleRequest> request) {
    recycle_below_gb_ = below_gb;
    recycle_ = std::move(request);
  }

 private:
  std::filesystem::path video_dir_;
  std::filesystem::path spool_dir_;
  DiskSpaceFn disk_;
  std::shared_ptr<PendingIndex> index_;
  double recycle_below_gb_ = 0.0;
  std::shared_ptr<RecycleRequest> recycle_;
};

inline constexpr std::chrono::seconds kHealthMonitorPeriod{60};

// The monitor's loop: one cycle at once, then one per period (missed ticks
// burst). Never ends by itself.
boost::asio::awaitable<void> run_health_monitor(HealthMonitor monitor, SharedHealth health,
                                                std::chrono::steady_clock::duration period);

// The task `run` starts first: the folders from the configuration, the real
// volume query, a 60 s period.
boost::asio::awaitable<void> health_monitor(SharedHealth health, SharedConfig config);

}  // namespace ombrix
