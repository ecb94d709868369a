/*
 * Measures the video volume's free space and the spool backlog into the shared health state, one
 * cycle per interval tick. run_health_monitor waits for the pending index's first listing, then
 * runs HealthMonitor::run_once on the blocking pool. run_once reads the volume, may ring
 * recycling, takes the index summary and writes every figure and condition in one write. A failed
 * cycle is logged and the loop goes on; health_monitor builds the monitor from the configuration.
 */
#include "evidence/health.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

namespace ombrix {

SpoolBacklog spool_backlog(const PendingSummary& pending, std::chrono::system_clock::time_point now) {
  SpoolBacklog backlog;
  backlog.count = pending.count;
  if (pending.oldest) {
    // An age whole_seconds_since cannot give counts as 0.
    backlog.oldest_age_s = platform::whole_seconds_since(*pending.oldest, platform::to_file_time(now)).value_or(0);
  }
  return backlog;
}

void HealthMonitor::run_once(std::chrono::system_clock::time_point now, HealthCell& health) const {
  // No reading, or a total of zero, counts as fully free, which also keeps the division from
  // dividing by zero.
  double pct = 100.0;
  auto space = disk_ ? disk_(video_dir_) : std::nullopt;
  if (space && space->total != 0) {
    // Example: 30 of 200 bytes available gives 15.0, not below kDiskLowPct, so video_disk_low
    // stays off.
    pct = static_cast<double>(space->available) / static_cast<double>(space->total) * 100.0;
    if (recycle_ && bytes_to_gb(space->available) < recycle_below_gb_) recycle_->ring();
  } else {
    log::warn("ombrix::health", "could not read free space; assuming the volume is healthy",
              {{"path", text::display(video_dir_)}});
  }
  // The wait's outcome is ignored; the summary is taken either way.
  index_->wait_ready(std::chrono::minutes(10));
  SpoolBacklog backlog = spool_backlog(index_->summary(), now);
  // One write, so readers never see figures from two different cycles mixed.
  health.write([&](HealthState& h) {
    h.disk_free_pct = pct;
    h.spool_pending = backlog.count;
    h.spool_oldest_age_s = backlog.oldest_age_s;
    h.measured = true;
    update_video_disk_full(h, now);
    set_condition(h.conditions, "video_disk_low", pct < kDiskLowPct, now);
    set_condition(h.conditions, "spool_backlog", backlog.oldest_age_s > kSpoolBacklogAgeS, now);
  });
}

boost::asio::awaitable<void> run_health_monitor(HealthMonitor monitor, SharedHealth health,
                                                std::chrono::steady_clock::duration period) {
  runtime::Interval every(co_await boost::asio::this_coro::executor, period, runtime::MissedTick::Burst);
  // Shared so the blocking job's copy keeps the monitor alive while it runs.
  auto shared = std::make_shared<const HealthMonitor>(std::move(monitor));
  for (;;) {
    co_await every.tick();
    try {
      // The index walks on the blocking pool; no worker waits for it.
      co_await wait_until_ready(shared->index());
      // Named, not a temporary in the co_await (g++ 12).
      auto job = [shared, health] { shared->run_once(std::chrono::system_clock::now(), *health); };
      co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      // A spool folder that cannot be listed now may be listed next time.
      runtime::rethrow_if_cancelled();
      log::warn("ombrix::health", "Health cycle failed; trying again next cycle", {{"error", e.what()}});
    }
  }
}

boost::asio::awaitable<void> health_monitor(SharedHealth health, SharedConfig config) {
  HealthMonitor monitor(config->storage.video_dir, config->storage.spool_dir);
  monitor.call_recycling_below(config->storage.min_free_gb, RecycleRequest::shared_for(config->storage.video_dir));
  co_await run_health_monitor(std::move(monitor), std::move(health), kHealthMonitorPeriod);
}

}  // namespace ombrix
