#pragma once
// The recorder's supervision decisions as a state machine without I/O: the
// coroutine that owns the ffmpeg child performs each Action and reports its
// outcome as the next Event.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <filesystem>

#include "platform/open_files.hpp"
#include "recording/segment.hpp"

namespace ombrix {

// The recorder's periods; the defaults are the product's, tests scale them.
struct RecorderTimings {
  std::chrono::milliseconds watch{1000};         // child poll and scan period
  std::chrono::milliseconds pause{5000};         // after an exit or a failed start
  std::chrono::milliseconds space_check{30000};  // free-space measurement period
  // The same while stopped for space: the janitor recycles as soon as it is
  // called, so the stop lasts about as long as the recycling.
  std::chrono::milliseconds space_recheck{1000};
  std::chrono::milliseconds stop_grace{1000};    // SIGTERM to SIGKILL on a deliberate stop
  std::chrono::milliseconds stop_poll{100};      // exit poll during the grace period
  std::chrono::milliseconds stderr_drain{500};   // exit seen to the end of its error output, at most
  // A file ffmpeg holds open for writing longer than 3 × segment_seconds, and
  // at least this long, is a stalled stream: its segment muxer no longer cuts
  // (timestamps that jumped back are clamped), so nothing is announced while
  // ffmpeg looks alive.
  std::chrono::milliseconds stall_floor{60000};
};

struct RecorderEvent {
  enum class Kind {
    Started,       // folders made, start-up clean-up done
    SpaceMeasured, // free_gb: none when the volume cannot be measured
    Done,          // the action finished (stop for space, resume, mark down, scan)
    Spawned,
    SpawnFailed,
    Slept,
    ChildRunning,
    ChildExited,
    QueryFailed,
    ChildStopped,  // stopped on purpose, to be started again at once (a folder came back)
  };
  Kind kind;
  std::optional<double> free_gb = std::nullopt;
  // Done after a scan: the files the child holds open for writing, by
  // identity; none when they could not be read (nothing is judged then).
  std::optional<std::vector<platform::FileId>> writing = std::nullopt;
};

struct RecorderAction {
  enum class Kind {
    MeasureSpace,
    StopForSpace,   // log, stop the child (if any), set video_disk_full
    ResumeForSpace, // log, clear video_disk_full
    Spawn,
    Sleep,
    Poll,
    MarkDown,
    Scan,
    Finish,         // stop sequence: stop the child, final scan, "Recorder stopped"
    StopStalled,    // log, stop the child, scan: its file has been open far past its length
  };
  Kind kind;
  std::chrono::milliseconds duration{0};  // Sleep; StopStalled: how long the file has been open
  double free_gb = 0.0;                    // StopForSpace, ResumeForSpace
  double threshold_gb = 0.0;               // StopForSpace

  bool operator==(const RecorderAction&) const = default;
};

class RecorderPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  RecorderPolicy(StreamKind stream, double min_free_gb, RecorderTimings timings = {},
                 std::uint32_t segment_seconds = 30);

  // How long a file may stay open for writing before the stream counts as stalled.
  std::chrono::milliseconds stall_after() const { return stall_after_; }

  // The next action after `event`; `running` is the recorder's flag as read now.
  RecorderAction on(const RecorderEvent& event, Clock::time_point now, bool running);

  bool space_stopped() const { return space_stopped_; }
  bool has_child() const { return has_child_; }
  double threshold_gb() const { return threshold_; }

 private:
  enum class Phase { Top, Measuring, StoppingForSpace, Resuming, Spawning, Watching, Polling, MarkingDown,
                     Pausing, Waiting, Scanning, StoppingStalled, Finished };

  RecorderAction top(Clock::time_point now, bool running);
  RecorderAction after_space();
  RecorderAction sleep(Phase phase, std::chrono::milliseconds d);
  RecorderAction act(Phase phase, RecorderAction::Kind kind);
  RecorderAction after_scan(const std::vector<platform::FileId>* writing, Clock::time_point now, bool running);

  double threshold_;
  RecorderTimings timings_;
  Phase phase_ = Phase::Top;
  bool has_child_ = false;
  bool space_stopped_ = false;
  Clock::time_point last_space_check_{};
  std::chrono::milliseconds stall_after_;
  // The child's files open for writing, each with the first scan that saw it open.
  std::vector<std::pair<platform::FileId, Clock::time_point>> open_since_;
};

// The ffmpeg arguments (without the program name); `segment_dir` is the
// folder ffmpeg writes its segments into (the stream's staging folder). Every "%" of it is doubled, as the segment muxer expands the pattern with strftime.
// `socket_timeout_option` names the RTSP socket time-out in the child's
// version ("-timeout" from 5.0, "-stimeout" before).
std::vector<std::string> ffmpeg_arguments(StreamKind stream, const std::string& rtsp_url,
                                          const std::filesystem::path& segment_dir, std::uint32_t segment_seconds,
                                          const std::optional<std::filesystem::path>& frame_file,
                                          std::string_view socket_timeout_option);

// The child's environment: `inherited` ("NAME=value" entries) without any
// TZ, plus TZ=UTC so that segment names are stamped in UTC.
std::vector<std::string> ffmpeg_environment(std::vector<std::string> inherited);

}  // namespace ombrix
