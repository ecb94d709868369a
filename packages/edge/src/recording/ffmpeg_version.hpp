#pragma once
// ffmpeg's version, read once from `ffmpeg -version`: the recorder's command
// line depends on it, and `doctor` reports it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace ombrix {

struct FfmpegVersion {
  int major = 0;
  int minor = 0;
  std::string text;  // as ffmpeg names itself: "5.1.2-3", "n4.4"
};

// The oldest release line the recorder drives. Every option of its command
// line is older, and 4.0 is the oldest line a supported distribution still
// ships (Debian 10: 4.1, Ubuntu 20.04: 4.2); 3.x is out of upstream support.
inline constexpr int kOldestFfmpegMajor = 4;
inline constexpr std::string_view kOldestFfmpegText = "4.0";

bool older_than_drivable(const FfmpegVersion& v);

// From the report's first line, "ffmpeg version 5.1.2-3 Copyright ...";
// none for a name without a leading number (a build from source: "N-1234-g...").
std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view report);

// The RTSP socket time-out's option (µs): "-stimeout" before 5.0, "-timeout"
// from 5.0. Before 5.0 "-timeout" is the listen time-out in seconds and makes
// ffmpeg wait as a server. An unknown version is taken for a new one.
std::string_view socket_timeout_option(const std::optional<FfmpegVersion>& v);

struct FfmpegProbe {
  std::optional<FfmpegVersion> version;
  std::string reported;  // the report's first line ("" when nothing was read)
  std::string error;     // why `ffmpeg -version` could not be run ("" when it ran)
};

// What a failed start of ffmpeg says: its absence named as such, any other
// failure with the system's text.
std::string ffmpeg_start_error(const Error& e);

// Runs `ffmpeg -version` with `env` (looked up on its PATH) and reads its
// report; gives up after `limit`.
boost::asio::awaitable<FfmpegProbe> probe_ffmpeg(std::vector<std::string> env,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// What `run` logs of a probe, once at its start.
void log_ffmpeg_probe(const FfmpegProbe& probe);

}  // namespace ombrix
