#include "evidence/camera_task.hpp"

#include <atomic>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "evidence/spool.hpp"
#include "runtime/task.hpp"

namespace ombrix {

namespace fs = std::filesystem;

bool spool_segment(const fs::path& spool_dir, const FinishedSegment& notice) {
  return spool_segment(spool_dir, notice, true) == SpoolStep::Done;
}

SpoolStep spool_segment(const fs::path& spool_dir, const FinishedSegment& notice, bool log_failure) {
  std::string error;
  const std::optional<std::string> name = segment_spool_name(notice.camera_id, notice.segment_id);
  if (name) {
    SpoolOutcome out = link_or_copy_into_spool(notice.path, spool_dir, *name);
    if (out.spooled == Spooled::Delivered) {
      log::debug("ombrix", "Segment delivered already; not queued again",
                 {{"camera_id", notice.camera_id}, {"segment_id", notice.segment_id}});
      return SpoolStep::Done;
    }
    if (out.spooled) {
      log::debug("ombrix", "Segment queued for upload", {{"spooled", text::display(spool_dir / text::path_from_utf8(*name))}});
      return SpoolStep::Done;
    }
    error = std::move(out.error);
  } else {
    error = unusable_camera_id_error;
  }
  if (log_failure) {
    // Only a name the spool can never hold leaves the segment local for good.
    log::event(name ? log::Level::Warn : log::Level::Error, "ombrix",
               name ? "Could not queue segment for upload; it will be tried again"
                    : "Could not queue segment for upload; it stays local only",
               {{"camera_id", notice.camera_id}, {"segment_id", notice.segment_id}, {"error", error}});
  }
  return name ? SpoolStep::Retry : SpoolStep::Never;
}

void SpoolRetries::failed(FinishedSegment notice) {
  if (waiting_.size() >= capacity) {
    log::error("ombrix", "Too many segments wait for the spool; the oldest stays local only",
              {{"camera_id", waiting_.front().camera_id}, {"segment_id", waiting_.front().segment_id}});
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(notice));
}

namespace {

// In the spool, or never to be: it leaves the stream's spool queue.
void spooled(const FinishedSegment& notice) {
  std::error_code ec;
  fs::remove(unspooled_entry(notice), ec);
}

}  // namespace

bool SpoolRetries::retry(const fs::path& spool_dir) {
  while (!waiting_.empty()) {
    const FinishedSegment& notice = waiting_.front();
    std::error_code ec;
    // Gone only when the system says so: a failed look is tried again later.
    if (fs::symlink_status(notice.path, ec).type() == fs::file_type::not_found) {
      log::warn("ombrix", "Segment left the video folder before the spool took it; it is not queued",
                {{"camera_id", notice.camera_id}, {"segment_id", notice.segment_id}});
      spooled(notice);
    } else if (spool_segment(spool_dir, notice, false) == SpoolStep::Done) {
      log::info("ombrix", "Segment queued for upload after an earlier failure",
                {{"camera_id", notice.camera_id}, {"segment_id", notice.segment_id}});
      spooled(notice);
    } else {
      return false;
    }
    waiting_.pop_front();
  }
  return true;
}

namespace {

// Hands the spooler's copies on to the manifest writer, waiting for room as
// long as it takes; ends when the spooler is gone and all are handed on, or
// when the writer is gone.
boost::asio::awaitable<void> hand_to_manifest(runtime::Receiver<FinishedSegment> backlog,
                                              runtime::Sender<FinishedSegment> manifest_tx) {
  while (auto notice = co_await backlog.recv()) {
    if (!co_await manifest_tx.send(std::move(*notice))) break;
  }
}

}  // namespace

boost::asio::awaitable<void> queue_segment_for_upload(fs::path spool_dir,
                                                      runtime::Receiver<FinishedSegment> camera_rx,
                                                      runtime::Sender<FinishedSegment> manifest_tx,
                                                      runtime::Sender<FinishedSegment> sampler_tx,
                                                      std::shared_ptr<runtime::WakeSignal> sampler_wake) {
  // A manifest writer that lags (a huge file to hash, a slow disk) delays only
  // manifest lines: the copies wait in a backlog of their own while spooling
  // and the frame archives go on.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [backlog_tx, backlog_rx] = runtime::make_queue<FinishedSegment>(ex, manifest_backlog_capacity);
  (void)runtime::spawn_task("manifest hand-over", hand_to_manifest(std::move(backlog_rx), std::move(manifest_tx)));
  // Segments the spool could not take (a full volume): tried again, oldest
  // first, before each later one.
  SpoolRetries retries;
  bool lagging = false;  // reported once per lag
  while (auto notice = co_await camera_rx.recv()) {
    (void)retries.retry(spool_dir);
    if (spool_segment(spool_dir, *notice, true) == SpoolStep::Retry) {
      retries.failed(*notice);
    } else {
      spooled(*notice);
    }
    // A copy the backlog cannot take stays in the segment's certification
    // queue, where the writer finds it once it has caught up.
    if (backlog_tx.try_send(*notice) == runtime::TrySend::Full) {
      if (!std::exchange(lagging, true)) {
        log::warn("ombrix", "Manifest writer lags far behind; segments get their lines once it catches up",
                  {{"camera_id", notice->camera_id}, {"segment_id", notice->segment_id}});
      }
    } else {
      lagging = false;
    }
    // The next notice is not taken before the sampler accepted this one.
    if (!co_await sampler_tx.send(std::move(*notice))) break;
    sampler_wake->notify();
  }
  camera_rx.reset();
  backlog_tx.reset();
  sampler_tx.reset();  // closes sampler_channel once the sampler drained it
  sampler_wake->notify();
}

boost::asio::awaitable<void> camera_task(std::string camera_id, runtime::Receiver<FinishedSegment> camera_rx,
                                         SharedConfig config, runtime::Sender<FinishedSegment> manifest_tx,
                                         SamplerTimings timings) {
  const StorageConfig storage = config->storage;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(ex, sampler_channel_capacity);
  auto wake = std::make_shared<runtime::WakeSignal>(ex);

  // Detached: nobody holds the spooler's handle or aborts it.
  (void)runtime::spawn_task("segment spooler " + camera_id,
                            queue_segment_for_upload(storage.spool_dir, std::move(camera_rx),
                                                     std::move(manifest_tx), std::move(sampler_tx), wake));

  FrameSampler sampler{camera_id, storage.video_dir, storage.spool_dir, std::make_shared<std::atomic<bool>>(false),
                       std::move(sampler_rx), wake};
  (void)co_await run_sampler(std::move(sampler), timings);
}

}  // namespace ombrix
