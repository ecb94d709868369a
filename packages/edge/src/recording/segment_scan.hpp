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
#include "platform/folder_watch.hpp"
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

// The stems a recorder has handled in this run (announced, or judged and left).
// Bounded: after a pass with more than 512 names the newest 256 stay. Only
// listings consult it, together with the listing floor: the greatest stem
// handled that was not in the future when handled.
class SeenStems {
 public:
  static constexpr std::size_t kTrimAbove = 512;
  static constexpr std::size_t kKeep = 256;

  bool contains(const std::string& stem) const { return set_.contains(stem); }
  void add(std::string stem);
  void forget(const std::string& stem);
  void trim();
  std::size_t size() const { return order_.size(); }

  const std::string& floor() const { return floor_; }
  void raise_floor(const std::string& stem) { floor_ = std::max(floor_, stem); }

 private:
  std::deque<std::string> order_;  // in the order added
  std::unordered_set<std::string> set_;
  std::string floor_;
};

// What a pass needs to know of the recorder.
struct SegmentFolder {
  std::filesystem::path dir;
  std::string camera_id;
  StreamKind stream = StreamKind::Sub;
  std::uint32_t segment_seconds = 30;
};

// Where a stream's announcements stood when the run began: from its newest
// manifest line (`newest_manifest_line`).
struct StreamBaseline {
  bool has_lines = false;                 // the stream has had a manifest line
  std::optional<std::string> newest_stem;  // its newest line within the last day, if any
};

// Decides, from the file system, when a segment file is finished and
// announces each one once. ffmpeg closing a file (a close-after-write event on
// the folder, also when the child dies) finishes it, unless the writer still
// holds it open; names decide nothing about closedness. A names-only listing
// runs at start, after lost events or a failed read of them, when the folder
// must be watched anew, and hourly as a safety net; it takes only files above
// the floor, within the last day and not in the future, together with those
// awaiting their close, and leaves any that the writer still holds to their
// close event. A file that cannot be read, or a segment its recorder could not
// hand on, is offered again at the next pass: nothing judged finished is lost
// for this run.
class SegmentScanner {
 public:
  static constexpr std::chrono::hours kReconcileWindow{24};
  // Events on a local folder are trusted: a loss is reported (Overflow, a
  // failed read, Gone) and answered by a listing at once. The safety listing
  // covers only a loss the system did not report; an hour bounds how long such
  // a file waits, at a cost of one names-only read of the folder per hour.
  static constexpr std::chrono::hours kSafetyListing{1};
  static constexpr std::chrono::seconds kFutureSlack{60};  // clock and naming slack
  // Names up to a day ahead of the clock are footage a clock stepped back
  // would record over: new names are kept after them. A name further ahead
  // (planted, or left by a clock far off) holds nothing up.
  static constexpr std::chrono::hours kShiftHorizon{24};
  static constexpr std::size_t kMaxOpen = 256;
  // An unclean stop leaves an empty file only among the newest names (the one
  // ffmpeg had just created); start-up examines no more than these, and
  // retention takes any older one in time.
  static constexpr std::size_t kStartCleanup = 8;
  // Looking a name up costs a few times what reading it in a listing does, so
  // start-up looks names up only for up to an hour's seconds (a restart); a
  // longer pause reads the folder's names once instead.
  static constexpr std::chrono::seconds kStartLookups{3600};

  explicit SegmentScanner(SegmentFolder folder) : folder_(std::move(folder)) {}

  // The process that writes this folder's segments (the recorder's ffmpeg
  // child), or none: then nobody writes them. Set it before each pass; a pid
  // once reaped must not be given again.
  void set_writer(std::optional<int> pid) { writer_ = pid; }

  // Start-up: watches the folder, then deletes empty segment files among the
  // newest names (their count is returned in `removed`) and returns, oldest
  // first, every finished segment newer than the baseline (nothing when the
  // stream has no line yet, nothing older than a day). With a baseline of the
  // last hour it looks up the name of each second since, at the open folder
  // (a restart's usual case, whatever the folder holds); else it reads the
  // folder's names. It stats none but the newest few and those it returns.
  // Without `watch` the folder is watched, and listed once more, by the first
  // pass instead: watching a folder of a month's footage costs the kernel a
  // pass over its entries, which need not hold up the start of its writer.
  std::vector<FinishedSegment> start(const StreamBaseline& baseline, std::chrono::system_clock::time_point now,
                                     std::uint64_t& removed, bool watch = true);
  // Whether the folder is watched (else the next pass watches and lists it).
  bool watching() const { return watch_ != nullptr; }

  // One pass: what waits from earlier passes (oldest first), then every
  // segment finished since the last pass, in the order closed.
  std::vector<FinishedSegment> pass(std::chrono::system_clock::time_point now);

  // The folder was made anew (the one watched was moved or removed with its
  // parent): the next pass watches and lists the new one.
  void folder_made_again() {
    watch_.reset();
    listing_due_ = true;
  }

  // Takes back a segment `pass` returned that could not be handed on: it is
  // unannounced again and offered at the next pass, before newer ones.
  void give_back(const FinishedSegment& segment);

  // How long a new ffmpeg must wait so that the name of its first file (the
  // second it opens it) cannot be that of a file already in the folder, which
  // it would overwrite: until the second of the newest name known has passed.
  // None when that second is over, or lies further ahead than a restart's
  // clock slack (a file named in the future does not hold recording up).
  std::optional<std::chrono::milliseconds> wait_for_fresh_name(std::chrono::system_clock::time_point now) const;

  // How far the next child's names must run ahead of the clock so that its
  // first name follows every name known in the folder up to a day ahead
  // (ffmpeg opens an existing name truncated); 0 when the clock is past them.
  std::chrono::seconds name_shift_needed(std::chrono::system_clock::time_point now) const;

  // How far the running child's names run ahead of the clock. Passes judge
  // names by the clock plus the shift; its announcements carry it.
  void set_name_shift(std::chrono::seconds shift) { shift_ = shift; }
  std::chrono::seconds name_shift() const { return shift_; }

  // How far the newest known name lies ahead of the running child's naming
  // clock (the clock plus the shift), or none: ahead, its next file may take
  // the name of one already there, and it must be replaced first. Just after
  // the clock stepped back (`stepped_back`) a name of the naming clock's own
  // second counts too (0 s): the child's next file may open within it.
  std::optional<std::chrono::seconds> names_ahead_of_writer(std::chrono::system_clock::time_point now,
                                                            bool stepped_back = false) const;

  // A stall of hand-ons is reported once: true when one begins here; it ends
  // with a pass that handed on everything.
  bool stall_begins() { return !std::exchange(stalled_, true); }
  void handed_on() { stalled_ = false; }

  const SeenStems& seen() const { return seen_; }

 private:
  enum class Writing { No, Yes, Unsure };

  bool open_watch();
  bool first_listing(std::chrono::system_clock::time_point now, std::vector<FinishedSegment>& out,
                     std::uint64_t& removed);
  void relist(std::chrono::system_clock::time_point now, std::vector<FinishedSegment>& out);
  void listing_failed(const std::error_code& ec);
  void settle_closed_unsure(bool writer_read, std::chrono::system_clock::time_point now,
                            std::vector<FinishedSegment>& out);
  bool settle_unheld(bool writer_read, std::chrono::system_clock::time_point now, std::vector<FinishedSegment>& out);
  void read_writer();
  Writing writing(const std::string& stem) const;
  void judge(const std::vector<std::string>& stems, std::chrono::system_clock::time_point now,
             std::vector<FinishedSegment>& out);
  void settle(const std::string& stem, std::chrono::system_clock::time_point now, std::vector<FinishedSegment>& out);
  void handled(const std::string& stem, std::chrono::system_clock::time_point now);
  bool warn_once(const std::string& stem);
  void add_open(const std::string& stem);
  void note_name(const std::string& stem, std::chrono::system_clock::time_point now);
  void note_taken(const std::string& stem, std::chrono::system_clock::time_point clock);

  SegmentFolder folder_;
  std::unique_ptr<platform::FolderWatch> watch_;
  bool watch_failed_ = false;    // logged once until it works again
  bool listing_failed_ = false;  // likewise
  StreamBaseline baseline_;
  bool started_ = false;       // the start-up listing has been read
  bool listing_due_ = false;   // a listing failed: the next pass lists again
  std::optional<int> writer_;
  bool writer_known_ = true;   // its open files could be read
  std::vector<platform::FileId> writer_files_;
  SeenStems seen_;
  std::set<std::string> open_;   // created in this run, or found being written: awaiting their close
  std::set<std::string> again_;  // finished, but not yet read or handed on: judged at the next pass
  std::set<std::string> closed_unsure_;  // closed while the newest, its writer's files unreadable
  std::unordered_set<std::string> warned_;  // reported once: without media, or unreadable
  bool stalled_ = false;
  std::string newest_;  // the greatest name known in the folder, future ones aside
  std::string taken_;   // the greatest name known in the folder up to a day ahead of the clock
  std::chrono::seconds shift_{0};
  std::chrono::steady_clock::time_point last_listing_{};
};

// The fields that name a stream in its log lines (camera_id, stream), then `more`.
log::Fields stream_fields(std::string_view camera_id, StreamKind stream, log::Fields more = {});

// Whole seconds from `start` to `now`, truncated; 0 for a start in the future.
std::uint64_t segment_age_s(std::chrono::sys_seconds start, std::chrono::system_clock::time_point now);

// The stream-status transitions of a camera.
void apply_segment_announced(CameraStatus& status, StreamKind stream, std::uint64_t age_s);
void apply_stream_down(CameraStatus& status, StreamKind stream);

}  // namespace ombrix
