#pragma once
// The stream recorder: one supervised ffmpeg child per camera stream, whose
// closed segment files are announced on the recorder's queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "base/health_state.hpp"
#include "platform/process.hpp"
#include "recording/disk.hpp"
#include "recording/ffmpeg_stderr.hpp"
#include "recording/ffmpeg_version.hpp"
#include "recording/recorder_policy.hpp"
#include "recording/segment.hpp"
#include "recording/segment_scan.hpp"
#include "runtime/queue.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

struct Recorder {
  std::string camera_id;
  StreamKind stream = StreamKind::Sub;
  std::string rtsp_url;
  std::filesystem::path video_dir;
  std::filesystem::path segment_dir;               // video_dir/<id>/<label>
  std::optional<std::filesystem::path> frame_file;  // Sub: video_dir/frames/<id>/current.jpg
  std::uint32_t segment_seconds = 30;
  double min_free_gb = 20.0;
  std::shared_ptr<std::atomic<bool>> running;  // created false; set by the recorder, cleared by `run`
  SharedHealth health;
  runtime::Sender<FinishedSegment> segment_tx;
  // What ffmpeg is, asked before every start (one probe for every recorder
  // of a run, whose answer stands until ffmpeg may be another; made by the
  // recorder when none is given), and the socket time-out option it told.
  std::shared_ptr<SharedFfmpegProbe> ffmpeg_probe;
  std::optional<std::string> socket_timeout;
  std::optional<std::uint64_t> ffmpeg_answer;  // the probe's answer that chose it
  // Where the start-up scan runs: a lane of the blocking pool that `run`
  // shares out, so that the recorders' start-ups leave the pool's other
  // threads to the rest of the agent; none: the blocking pool itself.
  std::optional<boost::asio::any_io_executor> startup_lane;

  // Seams for tests; the defaults are the product's.
  RecorderTimings timings;
  FreeSpaceFn free_space = free_space_gb;
  // Rung when a measurement finds less than min_free_gb free (the janitor's trigger).
  std::shared_ptr<RecycleRequest> recycle;
};

// Cannot fail and touches no file.
Recorder new_recorder(std::string camera_id, StreamKind stream, std::string rtsp_url,
                      std::filesystem::path video_dir, std::uint32_t segment_seconds, double min_free_gb,
                      SharedHealth health, runtime::Sender<FinishedSegment> segment_tx);

// One scan pass: places and announces every segment finished since the last
// pass, and updates the stream's status for each one handed on. One the queue
// cannot take waits, with all after it, for the next pass (one WARN per stall).
void scan_segments(Recorder& rec, SegmentScanner& scanner,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The recorder's scanner, started, before ffmpeg is: removes the empty
// files a killed child left in the staging folder (INFO with their count),
// places the others, and hands them on, after what the sub stream's spool
// queue still holds; never waits for room (what the queue does not take
// waits for the next pass). Reads nothing that grows with the footage kept.
// `rec` must outlive the await; recorder's task only.
boost::asio::awaitable<void> start_scanner(Recorder& rec, SegmentScanner& scanner);

// Records the recorder's stream as down in its camera's status.
void mark_stream_down(const Recorder& rec);

// A started ffmpeg; `stderr_closed` is notified once its error-output reader
// has delivered every line (end of the pipe) or was cancelled. The tail is this
// child's alone: its exit quotes none of an earlier child's lines.
struct FfmpegChild {
  platform::Child child;
  SharedStderrTail stderr_tail;
  std::shared_ptr<runtime::WakeSignal> stderr_closed;
};

// Starts ffmpeg with its error-output reader (a detached task), into the
// staging folder of the segment folder, which the caller has made; with
// `still_frame` (and a frame file) also the still frame's output, whose folder
// the caller has made too. Throws Error with the text the recorder logs.
FfmpegChild spawn_ffmpeg(Recorder& rec, const boost::asio::any_io_executor& ex, bool still_frame = true);

// Drains one child's error output until it closes: masks, keeps the tail, logs;
// notifies `closed` at the end.
boost::asio::awaitable<void> read_ffmpeg_stderr(std::string camera_id, boost::asio::readable_pipe pipe,
                                                SharedStderrTail tail, StreamKind stream, std::string secret,
                                                std::shared_ptr<runtime::WakeSignal> closed);

// Supervises ffmpeg until `running` is found cleared. A folder it cannot
// create is an ERROR naming it, retried before each start of ffmpeg; the
// result is an error for no fault (it stays for the task bodies' sake).
boost::asio::awaitable<std::error_code> supervise_recorder(Recorder& rec);

// Task bodies of `run`: supervise and drop the result.
boost::asio::awaitable<void> sub_recorder_task(Recorder rec);
boost::asio::awaitable<void> main_recorder_task(Recorder rec);

}  // namespace ombrix
