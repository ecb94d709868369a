#pragma once
// The notice of one closed segment file, moved by value through the queues
// from the recorders to the spooler, the frame sampler and the manifest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix {

enum class StreamKind { Main, Sub };

// "main" / "sub": the segment folder, the `stream` log field and manifest value.
constexpr std::string_view stream_label(StreamKind kind) {
  return kind == StreamKind::Main ? "main" : "sub";
}

struct FinishedSegment {
  std::string camera_id;
  std::string segment_id;  // YYYYMMDDTHHMMSS, the stem of the file name (UTC)
  std::filesystem::path path;
  std::chrono::sys_seconds start;
  std::uint64_t dur_ms = 0;  // nominal: segment_seconds × 1000
  std::uint64_t bytes = 0;   // size when the scan found it
  StreamKind stream = StreamKind::Sub;
  // How far the name runs ahead of the clock that recorded it: new names are
  // kept after the newest one when the clock stepped back. Times of the
  // recording (frames, ages) are `start` - `name_ahead` on the clock.
  std::chrono::seconds name_ahead{0};
};

}  // namespace ombrix
