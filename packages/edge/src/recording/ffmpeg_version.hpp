#pragma once
// What the ffmpeg on PATH is, asked once: the recorder's command line depends
// on it, and `doctor` reports it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/file_info.hpp"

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
  bool timed_out = false;  // started, but its answer did not come within the limit
  std::optional<std::string> socket_timeout;  // what the build takes; none when nothing told it
  // Which answer of a shared probe this is (counted from 1): a recorder says
  // which one ffmpeg refused.
  std::uint64_t generation = 0;

  // The option the recorders use: the build's, else the fallback.
  std::string chosen_socket_timeout() const;
};

// What a failed start of ffmpeg says: its absence named as such, any other
// failure with the system's text.
std::string ffmpeg_start_error(const Error& e);

// Whether a child that ended `ran_for` after its start, with `stderr_text`,
// refused its command line in ffmpeg's own words: an option it does not know
// ("Unrecognized option"), or "-timeout" taken as the listen time-out ("Unable
// to open RTSP for listening"), within kRefusalWindow of the start.
bool refused_its_options(std::string_view stderr_text, std::chrono::milliseconds ran_for);
inline constexpr std::chrono::milliseconds kRefusalWindow{3000};

// The program a start of "ffmpeg" with an environment would run, by path and
// identity: another file on the search path, or the same path with another
// identity, size or write time, is another ffmpeg.
struct FfmpegBinary {
  std::string path;
  platform::FileVersion version;  // zero when it cannot be read
  bool operator==(const FfmpegBinary&) const = default;
};
std::optional<FfmpegBinary> locate_ffmpeg(const std::vector<std::string>& env);

// Runs `ffmpeg -version` with `env` (looked up on its PATH) and reads every
// line of its report; when that cannot tell the socket time-out's option,
// asks the RTSP reader for its options. Gives up after `limit` in all, and
// then kills everything it started.
boost::asio::awaitable<FfmpegProbe> probe_ffmpeg(std::vector<std::string> env,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// One probe shared by every recorder of a run: the first to ask runs it, the
// others wait for its answer. The answer stands until the ffmpeg that runs
// may be another: the next ask runs the probe again when the last one could
// not start ffmpeg at all (one installed since may be an old one), did not
// answer in time (a slow disk at boot), was refused by ffmpeg (ask_again), or
// when the program on the search path changed. Each such ask logs one INFO
// line with its reason; an outcome is logged when it differs from the last.
class SharedFfmpegProbe {
 public:
  explicit SharedFfmpegProbe(std::vector<std::string> env,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

  boost::asio::awaitable<FfmpegProbe> get();

  // ffmpeg refused the command line built from answer `generation`: the next
  // ask runs the probe again (once, however many recorders say so).
  void ask_again(std::uint64_t generation, std::string reason);

 private:
  // Why the standing answer is asked again, or none; under the mutex.
  std::optional<std::string> stale_reason();

  std::vector<std::string> env_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<FfmpegProbe> answer_;
  std::optional<FfmpegBinary> binary_;  // what answer_ was asked of
  std::optional<std::string> refused_;  // ask_again's reason for answer_
  std::string last_reason_;             // of the last ask again, logged once in a row
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<runtime::WakeSignal>> waiters_;
};

// What a run logs of a probe.
void log_ffmpeg_probe(const FfmpegProbe& probe);

}  // namespace ombrix
