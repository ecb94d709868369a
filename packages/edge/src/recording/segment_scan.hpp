#pragma once
// Segment file names, the folder listing and the file work of the scan.
// Everything here is synchronous and takes the time as a value.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/health_state.hpp"
#include "base/log.hpp"
#include "platform/open_files.hpp"
#include "recording/segment.hpp"

namespace ombrix {

// The 15-character stem of "seg_YYYYMMDDTHHMMSS.mp4" (last path component),
// or none. Digits are not checked for a real date, except that second 60 is
// refused: read back as a time it would name the next minute's file.
std::optional<std::string> parse_segment_stem(const std::filesystem::path& path);

// The stem read as a UTC time, or none when it is not a real date-time.
std::optional<std::chrono::sys_seconds> segment_start(std::string_view stem);

// The stem naming a segment that starts at `t` (UTC).
std::string segment_stem_at(std::chrono::sys_seconds t);

// Stems of every entry with a segment name (files and folders alike), sorted
// ascending; an unreadable folder gives an empty list. For tools and tests:
// the recorder never holds a whole folder's names.
std::vector<std::string> list_segment_stems(const std::filesystem::path& dir);

// Whether an MP4 file holds media, judged by its top-level boxes: a whole
// `mdat` with data after a whole `moof` (fragmented), or a whole `mdat` with
// data and a whole `moov` (plain, index at the end). A file with headers only,
// or cut before its index, holds none. A file that cannot be opened or read
// sets `ec` (and gives false): that is no judgement of its content.
bool segment_has_media(const std::filesystem::path& file, std::error_code& ec);

// What a pass needs to know of the recorder.
struct SegmentFolder {
  std::filesystem::path dir;  // the segment folder; ffmpeg writes into its staging folder
  std::string camera_id;
  StreamKind stream = StreamKind::Sub;
  std::uint32_t segment_seconds = 30;
};

// Gives the closed staged file `stem` its place in the segment folder: under
// its own name, or where that name is taken (the clock stepped back) under
// the next free second. The new name is made by a hard link that refuses an
// existing one, then the second names of the durable queues (uncertified,
// and for the sub stream unspooled) are linked to it, and only then is the
// staged name removed, so that a kill at any moment leaves either the staged
// file (placed again, under the same name, by the next start) or the placed
// one with its queue entries. A name counts as taken while a queue still
// holds it too. Where the volume has no hard links the file is moved instead
// and has no queue entry; without `queue` (a file without media) it has none
// either. Returns the final stem, or none with `ec` set.
std::optional<std::string> place_segment(const SegmentFolder& folder, const std::string& stem, bool queue,
                                         std::error_code& ec);

// The segments a queue folder (`uncertified_dir` or `unspooled_dir` of the
// segment folder) still holds, oldest first, as notices whose path is the
// placed file's name. For the sub stream's unspooled queue, an entry whose
// placed name is gone (retention took it) is removed instead.
std::vector<FinishedSegment> queued_segments(const SegmentFolder& folder, const std::filesystem::path& queue_dir,
                                             std::error_code& ec);

// Decides, from the staging folder, when a segment file is finished, and
// gives each its place and its announcement once. ffmpeg writes only there,
// and the folder holds only what is being written or was left by a child that
// was killed: it is listed at every pass, whatever footage the segment folder
// keeps. A staged file is finished once its writer (the recorder's ffmpeg
// child) no longer holds it open for writing; names decide nothing. A file
// that cannot be read is judged again at the next pass, and a segment its
// recorder could not hand on is offered again: nothing finished is lost.
class SegmentScanner {
 public:
  // Notices that wait for room in the recorder's queue; beyond these the
  // oldest is let go (it stays in its durable queue for a later start).
  static constexpr std::size_t kMaxWaiting = 4096;
  // Names that stay in the staging folder (not a real date, not a file) are
  // remembered, so as not to be judged at every pass.
  static constexpr std::size_t kMaxLeft = 256;

  explicit SegmentScanner(SegmentFolder folder) : folder_(std::move(folder)) {}

  // The process that writes this folder's segments (the recorder's ffmpeg
  // child), or none: then nobody writes them. Set it before each pass; a pid
  // once reaped must not be given again.
  void set_writer(std::optional<int> pid) { writer_ = pid; }

  // Start-up, before ffmpeg runs: deletes the empty files a killed child left
  // (their count in `removed`) and places and returns the others.
  std::vector<FinishedSegment> start(std::uint64_t& removed);

  // One pass: what waits from earlier passes (oldest first), then every
  // segment finished since, placed.
  std::vector<FinishedSegment> pass();

  // Takes back a segment `pass` returned that could not be handed on: it is
  // offered again at the next pass, before newer ones.
  void give_back(const FinishedSegment& segment);
  std::size_t waiting() const { return waiting_.size(); }

  // A stall of hand-ons is reported once: true when one begins here; it ends
  // with a pass that handed on everything.
  bool stall_begins() { return !std::exchange(stalled_, true); }
  void handed_on() { stalled_ = false; }

  // The staged files the writer held open for writing at the last pass, or
  // none when that pass could not tell (the folder or the writer unread).
  std::optional<std::vector<platform::FileId>> written() const;

 private:
  enum class Writing { No, Yes, Unsure };

  void listing(std::vector<FinishedSegment>& out, std::uint64_t* removed);
  void read_writer(const std::vector<std::string>& names);
  Writing writing(const std::string& stem) const;
  void settle(const std::string& stem, std::vector<FinishedSegment>& out, std::uint64_t* removed);
  bool warn_once(const std::string& stem);

  SegmentFolder folder_;
  std::filesystem::path staging_;
  bool listing_failed_ = false;  // logged once until it works again
  std::optional<int> writer_;
  bool writer_known_ = true;  // its open files could be read
  bool writer_read_ = false;  // by the last pass
  std::vector<platform::FileId> writer_files_;
  std::set<std::string> listed_;  // the names of the last listing
  std::string newest_;            // the name that appeared last: where the writer's files are unknown, the one it may write
  std::set<std::string> left_;    // names left in the staging folder for good
  std::unordered_set<std::string> warned_;  // reported once: without media, or unreadable
  std::deque<FinishedSegment> waiting_;
  bool stalled_ = false;
};

// The fields that name a stream in its log lines (camera_id, stream), then `more`.
log::Fields stream_fields(std::string_view camera_id, StreamKind stream, log::Fields more = {});

// Whole seconds from `start` to `now`, truncated; 0 for a start in the future.
std::uint64_t segment_age_s(std::chrono::sys_seconds start, std::chrono::system_clock::time_point now);

// The stream-status transitions of a camera.
void apply_segment_announced(CameraStatus& status, StreamKind stream, std::uint64_t age_s);
void apply_stream_down(CameraStatus& status, StreamKind stream);

}  // namespace ombrix
