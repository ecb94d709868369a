#pragma once
// What the ffmpeg on PATH is, asked once: the recorder's command line depends
// on it, and `doctor` reports it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace ombrix {

namespace runtime {
class WakeSignal;
}

struct FfmpegVersion {
  std::string text;                // as ffmpeg names itself: "5.1.2-3", "n4.4", "N-47683-g0e8eb07980-static"
  std::optional<int> libavformat;  // the major version of its libavformat
  std::optional<int> named_major;  // of a release name ("5.1.2-3", "n4.4"); none for git and static builds
};

// The oldest release line the recorder drives. Every option of its command
// line is older, and 4.0 is the oldest line a supported distribution still
// ships (Debian 10: 4.1, Ubuntu 20.04: 4.2); 3.x is out of upstream support.
inline constexpr int kOldestFfmpegMajor = 4;
inline constexpr std::string_view kOldestFfmpegText = "4.0";

// The release line the build belongs to: told by its libavformat (58 is 4.x,
// 59 is 5.x, one per line since 3.x), which git and static builds report too,
// else by its release name.
std::optional<int> release_line(const FfmpegVersion& v);
bool older_than_drivable(const FfmpegVersion& v);

// From every line of an `ffmpeg -version` report: the "ffmpeg version ..."
// line wherever it stands (a loader may warn before it) and the libavformat
// line. None when the report holds neither.
std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view report);

// The RTSP socket time-out's option (µs): "-stimeout" before 5.0, "-timeout"
// from 5.0. Before 5.0 "-timeout" is the listen time-out in seconds and makes
// ffmpeg wait as a server. None when the version cannot tell.
std::optional<std::string> socket_timeout_option(const std::optional<FfmpegVersion>& v);

// The same from the RTSP reader's own option list (`ffmpeg -h demuxer=rtsp`).
std::optional<std::string> socket_timeout_from_rtsp_help(std::string_view help);

// Taken where nothing can tell: the option of every current release.
inline constexpr std::string_view kFallbackSocketTimeout = "-timeout";

struct FfmpegProbe {
  std::optional<FfmpegVersion> version;
  std::string reported;  // the version line, else the report's first line ("" when nothing was read)
  std::string error;     // why ffmpeg could not be asked ("" when it answered)
  bool started = false;  // ffmpeg could be started at all
  std::optional<std::string> socket_timeout;  // what the build takes; none when nothing told it

  // The option the recorders use: the build's, else the fallback.
  std::string chosen_socket_timeout() const;
};

// What a failed start of ffmpeg says: its absence named as such, any other
// failure with the system's text.
std::string ffmpeg_start_error(const Error& e);

// Runs `ffmpeg -version` with `env` (looked up on its PATH) and reads every
// line of its report; when that cannot tell the socket time-out's option,
// asks the RTSP reader for its options. Gives up after `limit` in all, and
// then kills everything it started.
boost::asio::awaitable<FfmpegProbe> probe_ffmpeg(std::vector<std::string> env,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// One probe shared by every recorder of a run: the first to ask runs it, the
// others wait for its answer. A probe that could not start ffmpeg at all is
// run again by the next ask (one installed since may be an old one); any
// other answer, a time-out included, stands for the run. Each outcome is
// logged once.
class SharedFfmpegProbe {
 public:
  explicit SharedFfmpegProbe(std::vector<std::string> env,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

  boost::asio::awaitable<FfmpegProbe> get();

 private:
  std::vector<std::string> env_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<FfmpegProbe> answer_;
  bool absence_logged_ = false;
  std::vector<std::shared_ptr<runtime::WakeSignal>> waiters_;
};

// What a run logs of a probe.
void log_ffmpeg_probe(const FfmpegProbe& probe);

}  // namespace ombrix
