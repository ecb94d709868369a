#pragma once
// The camera task and its segment spooler: each closed sub-stream segment is
// placed in the spool as a pending file, offered to the manifest writer and
// handed to the camera's frame sampler, strictly one notice at a time.
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "evidence/sampler.hpp"
#include "recording/segment.hpp"
#include "runtime/queue.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

inline constexpr std::size_t sampler_channel_capacity = 8;
// Manifest copies one spooler keeps while the manifest writer lags: hours of
// segments, a few hundred bytes each.
inline constexpr std::size_t manifest_backlog_capacity = 1024;

// The spooling step for one notice: nothing when its pending segment file
// exists already or it was delivered, else a hard link, else a copy (see
// link_or_copy_into_spool). Logs DEBUG "Segment queued for upload", or with
// the camera, the segment and the system's error text (target "ombrix") WARN
// "Could not queue segment for upload; it will be tried again" (SpoolRetries
// tries it) or, for a camera id no spool name can hold, ERROR "Could not queue
// segment for upload; it stays local only"; returns whether the segment is in
// the spool or was delivered.
bool spool_segment(const std::filesystem::path& spool_dir, const FinishedSegment& notice);

enum class SpoolStep {
  Done,   // in the spool, or delivered already
  Retry,  // failed; a later try can succeed (a full volume, a missing folder)
  Never,  // the camera id cannot be part of a spool file name
};
// The same; the ERROR line only with `log_failure`.
SpoolStep spool_segment(const std::filesystem::path& spool_dir, const FinishedSegment& notice, bool log_failure);

// Notices whose spooling failed, tried again in order while their segment
// file is there: one INFO "Segment queued for upload after an earlier
// failure" each when it succeeds, a WARN when the file has gone; nothing
// logged while they keep failing. Holds at most `capacity` (the oldest goes,
// with an ERROR: it stays local only).
class SpoolRetries {
 public:
  static constexpr std::size_t capacity = 2048;

  void failed(FinishedSegment notice);
  // Tries them oldest first and stops at the first that fails again;
  // returns whether none is left.
  bool retry(const std::filesystem::path& spool_dir);
  std::size_t size() const { return waiting_.size(); }

 private:
  std::deque<FinishedSegment> waiting_;
};

// The segment spooler: for each notice from `camera_rx`, in order, the
// spooling step, a copy into a backlog that a task of its own hands on to
// `manifest_tx` (waiting for room there, never here; a full backlog lets the
// copy go, one WARN per lag, as the writer finds it again in the segment's
// certification queue), removing its spool queue entry once spooled, then a waiting send to `sampler_tx` (ringing
// `sampler_wake`) before the next notice is taken. Ends when `camera_rx` is closed and drained or the sampler is
// gone; releasing its ends closes the sampler's queue.
boost::asio::awaitable<void> queue_segment_for_upload(std::filesystem::path spool_dir,
                                                      runtime::Receiver<FinishedSegment> camera_rx,
                                                      runtime::Sender<FinishedSegment> manifest_tx,
                                                      runtime::Sender<FinishedSegment> sampler_tx,
                                                      std::shared_ptr<runtime::WakeSignal> sampler_wake);

// One camera's pipeline after its sub-stream recorder: starts the detached
// segment spooler and runs the frame sampler until it ends; the sampler's
// result is dropped without a log line.
boost::asio::awaitable<void> camera_task(std::string camera_id, runtime::Receiver<FinishedSegment> camera_rx,
                                         SharedConfig config, runtime::Sender<FinishedSegment> manifest_tx,
                                         SamplerTimings timings = {});

}  // namespace ombrix
