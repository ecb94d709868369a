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
};

// Beside the certified footage of a stream's segment folder lie three folders
// of its own (names ffmpeg's pattern never makes):
// - staging: ffmpeg writes here; a closed file takes its place in the segment
//   folder by a move that refuses an existing name.
// - uncertified: a second name of each placed segment until its manifest line
//   is written, the durable queue of the manifest writer.
// - unspooled (sub only): the same until the segment is in the spool.
inline std::filesystem::path staging_dir(const std::filesystem::path& segment_dir) {
  return segment_dir / ".incoming";
}
inline std::filesystem::path uncertified_dir(const std::filesystem::path& segment_dir) {
  return segment_dir / ".uncertified";
}
inline std::filesystem::path unspooled_dir(const std::filesystem::path& segment_dir) {
  return segment_dir / ".unspooled";
}
// A placed segment's entries in those queues.
inline std::filesystem::path uncertified_entry(const FinishedSegment& segment) {
  return uncertified_dir(segment.path.parent_path()) / segment.path.filename();
}
inline std::filesystem::path unspooled_entry(const FinishedSegment& segment) {
  return unspooled_dir(segment.path.parent_path()) / segment.path.filename();
}

}  // namespace ombrix
