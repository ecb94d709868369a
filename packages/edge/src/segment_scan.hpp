#pragma once
// Segment file names, the folder listing and the file work of one scan pass.
// Everything here is synchronous and takes the time as a value.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "health.hpp"
#include "segment.hpp"

namespace ombrix {

// The 15-character stem of "seg_YYYYMMDDTHHMMSS.mp4" (last path component),
// or none. Digits are not checked for a real date, except that second 60 is
// refused: read back as a time it would name the next minute's file.
std::optional<std::string> parse_segment_stem(const std::filesystem::path& path);

// The stem read as a UTC time, or none when it is not a real date-time.
std::optional<std::chrono::sys_seconds> segment_start(std::string_view stem);

// Stems of every entry with a segment name (files and folders alike), sorted
// ascending; an unreadable folder gives an empty list.
std::vector<std::string> list_segment_stems(const std::filesystem::path& dir);

// Start-up clean-up: deletes every segment-named entry that is empty or whose
// metadata cannot be read. Returns how many were found (failed deletions count).
std::uint64_t remove_empty_segments(const std::filesystem::path& dir);

// The stems a recorder has handled in this run. Bounded: after a pass with
// more than 512 names the newest 256 stay, and every stem at or below the
// newest one dropped still counts as seen, so no file is announced twice.
class SeenStems {
 public:
  static constexpr std::size_t kTrimAbove = 512;
  static constexpr std::size_t kKeep = 256;

  SeenStems() = default;
  explicit SeenStems(const std::vector<std::string>& sorted_stems);

  bool contains(const std::string& stem) const;
  void add(std::string stem);
  void trim();
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<std::string> order_;  // in the order added
  std::unordered_set<std::string> set_;
  std::string floor_;  // newest stem dropped so far; "" before any drop
};

// What one pass needs to know of the recorder.
struct SegmentFolder {
  std::filesystem::path dir;
  std::string camera_id;
  StreamKind stream = StreamKind::Sub;
  std::uint32_t segment_seconds = 30;
};

// File work of one pass: every closed segment not seen before, oldest first,
// each added to `seen`. The newest file (by name) is never touched; an older
// empty or unreadable one is deleted; one whose stem is not a real date stays.
// Trims `seen` at the end of a pass that had at least two files.
std::vector<FinishedSegment> collect_finished_segments(const SegmentFolder& folder, SeenStems& seen);

// Whole seconds from `start` to `now`, truncated; 0 for a start in the future.
std::uint64_t segment_age_s(std::chrono::sys_seconds start, std::chrono::system_clock::time_point now);

// The stream-status transitions of a camera.
void apply_segment_announced(CameraStatus& status, StreamKind stream, std::uint64_t age_s);
void apply_stream_down(CameraStatus& status, StreamKind stream);

}  // namespace ombrix
