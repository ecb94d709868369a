#pragma once
// The frame sampler: once a second it copies the camera's `current.jpg` into a
// day folder, and for every closed sub-stream segment it packs the frames of
// the segment's window into a pending frame archive in the spool.
//
// The steps are synchronous and take `now` as a value (FrameSampling); the
// coroutine run_sampler only waits for a tick or a notice and calls them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/file_info.hpp"
#include "recording/segment.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

inline constexpr std::string_view sampler_target = "ombrix::sampler";

// One copied frame waiting for its segment.
struct SampledFrame {
  std::filesystem::path path;
  std::chrono::system_clock::time_point captured_at;  // full clock precision
  // The monotonic clock at the same moment: where the wall clock stepped
  // between the naming of a segment and a frame, it places the frame.
  std::optional<std::chrono::steady_clock::time_point> steady = std::nullopt;
};

// Mode of every archive member: frames are evidence, handed out read-only.
inline constexpr unsigned frame_member_mode = 0444;

// Writes a GNU tar archive of `frames` to `out` (created or truncated): one
// member per file, in order, named by its bare file name, regular file, mode
// frame_member_mode, uid/gid 0 without names, mtime in whole seconds. A frame
// whose metadata cannot be read is left out. Returns the failure text, or
// none once the archive is finished and closed.
std::optional<std::string> write_frame_archive(const std::filesystem::path& out,
                                               const std::vector<std::filesystem::path>& frames);

// The frame-archive step for one notice. Frames captured before the window
// [start, start + dur_ms) are deleted, frames after it stay in `buffer`, and
// the frames inside are packed into frames_<camera>_<segment>.tar.pending
// (written under a temporary name, then renamed) and deleted once it exists.
// On failure no pending archive appears and the packed frames are forgotten,
// their files left on disk: moved to `*unpacked` when given (to try again),
// else left for the janitor.
// With `clock_lead` (the wall clock's lead over the monotonic one when the
// segment was named), a frame with a monotonic reading is placed at that
// reading plus the lead: a step of the clock while the segment was open
// moves none of its frames out of its window.
void build_sidecar_tarball(std::string_view camera_id, const std::filesystem::path& spool_dir,
                           const FinishedSegment& notice, std::vector<SampledFrame>& buffer,
                           std::vector<SampledFrame>* unpacked = nullptr,
                           std::optional<std::chrono::nanoseconds> clock_lead = std::nullopt);

// The sampler's run state and its steps, none of which waits.
class FrameSampling {
 public:
  // A tick that leaves more than this many frames trims the buffer down to
  // trim_keep, deleting the oldest.
  static constexpr std::size_t max_frames = 120;
  static constexpr std::size_t trim_keep = 60;

  FrameSampling(std::string camera_id, std::filesystem::path video_dir,
                std::filesystem::path spool_dir);

  // Logs "Starting frame sampler" and creates the frames folder (one that
  // cannot be made is an ERROR; a frame makes it again when it needs it); an
  // error (a camera id that cannot name a folder) means the sampler must end
  // at once.
  std::error_code start();

  // The sampling step, then the trimming step; `now` is the UTC clock read
  // for this tick, `steady` the monotonic one.
  void on_tick(std::chrono::system_clock::time_point now,
               std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now());

  // The wall clock's lead over the monotonic one under which a segment
  // starting at `start` was named: of the leads seen lately (each step gives
  // a new one), the newest under which that start fell within its time. None
  // when no lead seen explains it (a segment older than the sampler).
  std::optional<std::chrono::nanoseconds> naming_lead(std::chrono::system_clock::time_point start) const;

  // The frame-archive step for a closed segment. An archive the spool could
  // not take (a full volume) keeps its frames on disk to be tried again.
  void on_notice(const FinishedSegment& notice);

  // Archives that failed, tried again oldest first (at most every
  // retry_every; stops at the first that fails again) from the frames still
  // on disk; INFO "Created sidecar tarball after an earlier failure" each.
  // Every tick calls it.
  void retry_archives(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds retry_every{5};
  static constexpr std::size_t max_unarchived = 512;
  std::size_t unarchived() const { return unarchived_.size(); }

  // After the last notice: one more try of the failed archives (their frames
  // stay on disk when it fails), then deletes the buffered frames and
  // current.jpg.
  void finish();

  const std::vector<SampledFrame>& buffer() const { return buffer_; }
  const std::filesystem::path& frames_dir() const { return frames_dir_; }
  const std::filesystem::path& current_frame() const { return current_; }

 private:
  void sample(std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steady);
  void trim();
  void note_lead(std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steady);

  std::string camera_id_;
  std::filesystem::path spool_dir_;
  std::filesystem::path frames_dir_;
  std::filesystem::path current_;
  std::vector<SampledFrame> buffer_;
  // The version of current.jpg last taken for a copy. ffmpeg replaces the
  // file (a new one renamed over it); a write time alone would hold sampling
  // up for as long as a step back of the clock.
  std::optional<platform::FileVersion> last_copied_;
  struct Unarchived {
    std::string segment_id;
    std::vector<SampledFrame> frames;
  };
  std::deque<Unarchived> unarchived_;
  std::optional<std::chrono::steady_clock::time_point> last_retry_;
  // The wall clock's lead over the monotonic one, one entry per step seen,
  // with the monotonic span over which it held; the last few minutes only.
  struct Lead {
    std::chrono::nanoseconds lead;
    std::chrono::steady_clock::time_point from;
    std::chrono::steady_clock::time_point to;
  };
  std::deque<Lead> leads_;
};

struct SamplerTimings {
  runtime::Clock::duration tick = std::chrono::seconds(1);
};

// One camera's frame sampler, built by the camera task.
struct FrameSampler {
  std::string camera_id;
  std::filesystem::path video_dir;
  std::filesystem::path spool_dir;
  std::shared_ptr<std::atomic<bool>> running;  // set by run_sampler; nothing clears it
  runtime::Receiver<FinishedSegment> segment_rx;
  // Rung by the segment spooler after each hand-over and when it ends, so the
  // sampler can wait for a notice and a tick together without losing either.
  std::shared_ptr<runtime::WakeSignal> segment_wake;
};

// Runs the sampler until its queue is closed and drained: ticks (period
// timings.tick, missed ticks skipped) copy new frames, notices pack archives;
// then the queued notices are packed and the left-over frames and
// current.jpg deleted. Returns at once with an error when the frames folder
// cannot be created. The only suspension point is the wait between steps.
boost::asio::awaitable<std::error_code> run_sampler(FrameSampler sampler, SamplerTimings timings = {});

}  // namespace ombrix
