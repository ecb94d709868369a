/*
 * Turns the files ffmpeg leaves in a stream's staging folder into placed, announced segments. Name
 * helpers convert between the fixed-width stem and its UTC start time, and `segment_has_media`
 * judges a file by walking its top-level MP4 boxes. `place_segment` links a staged file under a
 * free second in the segment folder, then into the durable queue folders, and only then drops the
 * staged name. Each `SegmentScanner` pass lists the staging folder and asks which files the writer
 * process still holds open for writing. It settles every other file: empty ones are deleted, media
 * is checked, the file is placed and a notice is emitted. `start` runs the same listing with the
 * writer cleared and puts the sub stream's unspooled queue first.
 */
#include "recording/segment_scan.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <date/date.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/dir_scan.hpp"
#include "platform/file_info.hpp"
#include "platform/file_reader.hpp"
#include "platform/links.hpp"
#include "platform/process.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The whole name is 4 prefix characters, a 15-character stem and a 4-character suffix: 4 + 15 + 4
// = 23.
constexpr std::string_view kPrefix = "seg_";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::size_t kNameLength = 23;
// The stem is 8 date digits, the 'T' at index 8, then 6 time digits.
constexpr std::size_t kStemLength = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts only an exact-length "seg_…mp4" name whose stem has 'T' at index 8 and digits everywhere
// else. Other impossible values such as month 13 or second 99 pass here; `segment_start` refuses
// them later.
std::optional<std::string> stem_of_name(std::string_view name) {
  if (name.size() != kNameLength || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(kPrefix.size(), kStemLength);
  for (std::size_t i = 0; i < kStemLength; ++i) {
    if (i == 8 ? stem[i] != 'T' : !is_digit(stem[i])) return std::nullopt;
  }
  // Indices 13 and 14 hold the seconds.
  if (stem.substr(13, 2) == "60") return std::nullopt;
  return std::string(stem);
}


}  // namespace

std::optional<std::string> parse_segment_stem(const fs::path& path) {
  // Only ASCII names qualify: what the rendering replaces cannot pass.
  return stem_of_name(text::display(path.filename()));
}

// `number` returns -1 at the first non-digit, so a single stray character anywhere makes the whole
// stem invalid.
std::optional<sys_seconds> segment_start(std::string_view stem) {
  if (stem.size() != kStemLength || stem[8] != 'T') return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!is_digit(stem[i])) return -1;
      v = v * 10 + (stem[i] - '0');
    }
    return v;
  };
  int y = number(0, 4), mo = number(4, 2), d = number(6, 2);
  int h = number(9, 2), mi = number(11, 2), sec = number(13, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                           date::day{static_cast<unsigned>(d)}};
  // `ymd.ok()` refuses month 0 or 13 and days past the month's end, such as day 30 of February.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Days since the epoch plus the clock fields; no second 60 can reach this point.
  return sys_seconds{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{sec};
}

// The inverse of `segment_start` for whole seconds. `place_segment` relies on it to step names
// forward, so second 59 plus one rolls over into the next minute's name.
std::string segment_stem_at(sys_seconds t) { return date::format("%Y%m%dT%H%M%S", t); }

// An error reported by `next` partway through is not passed on; the stems gathered before it are
// still returned.
std::vector<std::string> list_segment_stems(const fs::path& dir) {
  std::vector<std::string> stems;
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(dir, ec);
  if (!scan) return stems;
  while (auto name = scan->next(ec)) {
    if (auto stem = stem_of_name(*name)) stems.push_back(std::move(*stem));
  }
  // Every stem has the same fixed-width digits, so the byte-wise sort is also chronological.
  std::sort(stems.begin(), stems.end());
  return stems;
}

namespace {

// Calls `fn(stem)` for every segment-named entry of `dir`, one at a time.
template <typename Fn>
std::error_code each_segment(platform::DirectoryScan& scan, Fn&& fn) {
  // Returns the error left by the last `next` call. Callers treat any nonzero value as a failed
  // listing, even when some names were already passed to `fn`.
  std::error_code ec;
  while (auto name = scan.next(ec)) {
    if (auto stem = stem_of_name(*name)) fn(*stem);
  }
  return ec;
}

// The inverse of `stem_of_name`.
std::string segment_name(const std::string& stem) { return std::string(kPrefix) + stem + std::string(kSuffix); }

}  // namespace

// Each box starts with a big-endian 32-bit size and a 4-character type. Size 1 means a 64-bit size
// follows, giving a 16-byte header; size 0 means the box runs to the end of the file. For a
// fragmented layout of moov, moof, mdat, the answer is true at that first mdat with data. For a
// plain layout of mdat then moov, it is true once the moov is reached.
bool segment_has_media(const fs::path& file, std::error_code& ec) {
  auto in = platform::FileReader::open(file, ec);
  if (!in) return false;
  const std::uint64_t end = in->size();
  auto be = [](const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  };
  auto read = [&](std::uint64_t at, unsigned char* buf, std::size_t n) {
    return in->read_at(at, reinterpret_cast<char*>(buf), n, ec) == n;
  };
  bool moov = false, moof = false, plain_data = false;
  std::uint64_t at = 0;
  // A fragmented file holds a pair per key frame: a segment's worth is a few
  // dozen boxes, and the answer is known at its first whole fragment.
  while (at + 8 <= end) {
    unsigned char head[16];
    if (!read(at, head, 8)) return false;  // a failed read sets `ec`; a short one means cut short
    std::uint64_t size = be(head, 4), header = 8;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (size == 1) {
      if (at + 16 > end || !read(at + 8, head + 8, 8)) break;
      size = be(head + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;  // runs to the end of the file
    }
    // A size smaller than its own header or past the file's end stops the walk with false and
    // leaves `ec` clear.
    if (size < header || size > end - at) break;  // damaged, or cut short
    if (type == "moov") moov = true;
    if (type == "moof") moof = true;
    // An mdat counts only when it has payload beyond its header.
    if (type == "mdat" && size > header) {
      if (moof) return true;
      plain_data = true;
    }
    if (moov && plain_data) return true;
    at += size;
  }
  return false;
}

// camera_id and stream always come first, followed by `more` in the order given.
log::Fields stream_fields(std::string_view camera_id, StreamKind stream, log::Fields more) {
  log::Fields out = {{"camera_id", std::string(camera_id)}, {"stream", stream_label(stream)}};
  for (auto& x : more) out.push_back(std::move(x));
  return out;
}

namespace {

// Log target used by every warning and debug line of the scanner.
constexpr std::string_view kTarget = "ombrix::recorder";

log::Fields ids(const SegmentFolder& f, log::Fields more = {}) {
  return stream_fields(f.camera_id, f.stream, std::move(more));
}

}  // namespace

namespace {

// How far a placement looks for a free second: a day of names, taken only
// where a stepped-back clock meets a day of footage at one-second segments.
constexpr int kNameSearch = 86400;

// Any error is discarded; the result is none when the path cannot be resolved.
std::optional<platform::FileInfo> info_of(const fs::path& p) {
  std::error_code ec;
  return platform::resolved_info(p, ec);
}

// Compares device and inode, so two names that are hard links of one file count as the same. The
// answer is false if either side cannot be resolved.
bool same_file(const std::optional<platform::FileInfo>& a, const fs::path& p) {
  auto b = info_of(p);
  return a && b && a->device == b->device && a->inode == b->inode;
}

// Taken unless the system says the name is free.
bool name_taken(const fs::path& p) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link also occupies its name. Any error
  // other than not-found counts as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// When the target exists but linking reports no-such-file, the queue folder is what is missing. It
// is created and the link is tried exactly once more.
std::error_code link_making_folder(const fs::path& target, const fs::path& link) {
  std::error_code ec = platform::create_hard_link(target, link);
  if (ec == std::errc::no_such_file_or_directory && name_taken(target)) {
    std::error_code dir_ec;
    fs::create_directories(link.parent_path(), dir_ec);
    if (dir_ec) return dir_ec;
    ec = platform::create_hard_link(target, link);
  }
  return ec;
}

}  // namespace

std::optional<std::string> place_segment(const SegmentFolder& folder, const std::string& stem, bool queue,
                                         std::error_code& ec) {
  ec.clear();
  const fs::path staged = staging_dir(folder.dir) / segment_name(stem);
  // A stem that is not a real date-time cannot be stepped through seconds, so it fails with
  // invalid_argument.
  const auto start = segment_start(stem);
  if (!start) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  // If the staged file is gone or cannot be resolved, `ec` is set by `resolved_info` and nothing
  // is placed.
  const auto staged_info = platform::resolved_info(staged, ec);
  if (!staged_info) return std::nullopt;
  std::vector<fs::path> queues;
  // Only linked placements get queue entries; the main stream has no unspooled queue.
  if (queue) {
    queues.push_back(uncertified_dir(folder.dir));
    if (folder.stream == StreamKind::Sub) queues.push_back(unspooled_dir(folder.dir));
  }
  std::optional<std::string> placed;
  bool linked = true;
  // Tries the stem's own second first, then each later second. For example, if the names for
  // seconds 58 and 59 are both taken, the next attempt is second 00 of the following minute.
  for (int i = 0; i < kNameSearch && !placed; ++i) {
    std::string name_stem = segment_stem_at(*start + seconds{i});
    const std::string name = segment_name(name_stem);
    const fs::path to = folder.dir / name;
    // Placed already by a start cut short before the staged name went.
    if (same_file(staged_info, to)) {
      placed = std::move(name_stem);
      break;
    }
    // A name a queue still holds for a file retention took is taken too.
    if (std::any_of(queues.begin(), queues.end(),
                    [&](const fs::path& q) { return name_taken(q / name) && !same_file(staged_info, q / name); })) {
      continue;
    }
    // The link refuses an existing name: file_exists moves on to the next second.
    ec = platform::create_hard_link(staged, to);
    // No-such-file does not fall back to a move; it ends the placement below as a failure.
    if (ec && ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory) {
      // No hard links on this volume: a move that refuses an existing name, without queue entries.
      ec = platform::move_no_replace(staged, to);
      // Once moved, the staged name no longer exists, so no queue link can be made afterwards.
      if (!ec) linked = false;
    }
    if (!ec) {
      placed = std::move(name_stem);
    } else if (ec != std::errc::file_exists) {
      return std::nullopt;
    }
  }
  // No free second within a day of names.
  if (!placed) {
    ec = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
  }
  if (!linked) return placed;
  const fs::path to = folder.dir / segment_name(*placed);
  for (const auto& q : queues) {
    const fs::path entry = q / segment_name(*placed);
    ec = link_making_folder(to, entry);
    // An entry already linked to the same file by an earlier, interrupted attempt counts as done.
    if (ec == std::errc::file_exists && same_file(staged_info, entry)) ec.clear();
    if (ec) return std::nullopt;  // the staged name stays: the next pass finishes the placement
  }
  // A staged name that is already gone gives false with no error and is accepted.
  if (!fs::remove(staged, ec) && ec) return std::nullopt;
  ec.clear();
  return placed;
}

std::vector<FinishedSegment> queued_segments(const SegmentFolder& folder, const fs::path& queue_dir,
                                             std::error_code& ec) {
  std::vector<FinishedSegment> out;
  auto scan = platform::DirectoryScan::open(queue_dir, ec);
  if (!scan) {
    // A queue folder that does not exist is simply an empty queue.
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return out;
  }
  std::vector<std::string> stems;
  ec = each_segment(*scan, [&](const std::string& stem) { stems.push_back(stem); });
  std::sort(stems.begin(), stems.end());
  // The queue's kind is recognised only by comparing the folder's last name.
  const bool unspooled = queue_dir.filename() == unspooled_dir(folder.dir).filename();
  for (const auto& stem : stems) {
    const auto start = segment_start(stem);
    std::error_code entry_ec;
    // Entries whose stem is not a real date-time, that cannot be read, or that are not regular
    // files are skipped and left in place.
    const auto info = scan->entry(segment_name(stem), entry_ec);
    if (!start || !info || info->kind != platform::EntryKind::Regular) continue;
    fs::path placed = folder.dir / segment_name(stem);
    if (unspooled && !name_taken(placed)) {
      fs::remove(queue_dir / segment_name(stem), entry_ec);  // nothing left to spool
      continue;
    }
    // The size comes from the queue entry. It is a hard link of the placed file, so the size is
    // the same file's size. The duration is the nominal one.
    out.push_back(FinishedSegment{folder.camera_id, stem, std::move(placed), *start,
                                  std::uint64_t{folder.segment_seconds} * 1000, info->size, folder.stream});
  }
  return out;
}

// With the writer cleared, `writing` answers No for every staged file. So every file is settled,
// and empty ones are deleted and counted in `removed`.
std::vector<FinishedSegment> SegmentScanner::start(std::uint64_t& removed) {
  std::vector<FinishedSegment> out;
  removed = 0;
  const auto writer = std::exchange(writer_, std::nullopt);  // before ffmpeg runs: nobody writes
  // What the spooler had not taken when the last run ended goes first.
  if (folder_.stream == StreamKind::Sub) {
    std::error_code ec;
    // Entries in the unspooled queue come first, oldest first.
    out = queued_segments(folder_, unspooled_dir(folder_.dir), ec);
    if (ec) {
      log::warn(kTarget, "Spool queue of the stream cannot be read; its segments wait for the next start",
                ids(folder_, {{"error", platform::os_error_text(ec.value())}}));
    }
  }
  std::vector<FinishedSegment> left;
  listing(left, &removed);
  // The writer is restored before returning, so later passes see the pid again.
  writer_ = writer;
  for (auto& seg : left) {
    // A segment found both in the queue and by the listing is returned only once, in its queue
    // position.
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.segment_id == seg.segment_id; })) {
      out.push_back(std::move(seg));
    }
  }
  return out;
}

std::vector<FinishedSegment> SegmentScanner::pass() {
  // Notices given back earlier are offered before anything new.
  std::vector<FinishedSegment> out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  listing(out, nullptr);
  return out;
}

void SegmentScanner::listing(std::vector<FinishedSegment>& out, std::uint64_t* removed) {
  staging_ = staging_dir(folder_.dir);
  // Stays false if the listing fails before `read_writer` runs, so `written` then reports none.
  writer_read_ = false;
  std::error_code ec;
  std::vector<std::string> names;
  auto scan = platform::DirectoryScan::open(staging_, ec);
  if (scan) ec = each_segment(*scan, [&](const std::string& stem) { names.push_back(stem); });
  if (ec) {
    // A folder that is not there holds nothing; the recorder makes it again before the next start.
    if (ec != std::errc::no_such_file_or_directory && !std::exchange(listing_failed_, true)) {
      log::warn(kTarget, "Segment folder cannot be listed; listing it again at the next pass",
                ids(folder_, {{"dir", text::display(staging_)}, {"error", platform::os_error_text(ec.value())}}));
    }
    // `listed_`, `left_` and `newest_` keep their values from the last good listing.
    return;
  }
  listing_failed_ = false;
  std::sort(names.begin(), names.end());
  std::set<std::string> listed(names.begin(), names.end());
  // `newest_` becomes the highest-sorting name absent from the previous listing. For example,
  // going from {A, B} to {A, B, C} makes it C. With no new name it keeps its old value.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!listed_.contains(*it)) {
      newest_ = *it;
      break;
    }
  }
  listed_ = std::move(listed);
  // `left_` is pruned to names still present, so it never keeps names that have left the folder.
  std::erase_if(left_, [&](const std::string& stem) { return !listed_.contains(stem); });
  read_writer(names);
  for (const auto& stem : names) {
    if (left_.contains(stem)) continue;
    const Writing w = writing(stem);
    // Where the writer's files cannot be read, the file that appeared last may still be written.
    if (w == Writing::Yes || (w == Writing::Unsure && stem == newest_)) continue;
    settle(stem, out, removed);
  }
}

// Only files not already left for good are asked about. With no writer, `written` afterwards
// returns an empty list rather than none.
void SegmentScanner::read_writer(const std::vector<std::string>& names) {
  writer_files_.clear();
  writer_known_ = true;
  writer_read_ = true;
  if (!writer_) return;
  std::vector<fs::path> staged;
  for (const auto& stem : names) {
    if (!left_.contains(stem)) staged.push_back(staging_ / segment_name(stem));
  }
  std::error_code ec;
  writer_files_ = platform::files_open_for_writing(*writer_, staged, ec);
  // Any error makes every file's state Unsure for this pass.
  writer_known_ = !ec;
}

std::optional<std::vector<platform::FileId>> SegmentScanner::written() const {
  if (!writer_read_ || !writer_known_) return std::nullopt;
  return writer_files_;
}

SegmentScanner::Writing SegmentScanner::writing(const std::string& stem) const {
  if (!writer_) return Writing::No;
  if (!writer_known_) return Writing::Unsure;
  auto info = info_of(staging_ / segment_name(stem));
  // Compared by device and inode against the files the writer holds open.
  if (!info) return Writing::No;  // settling reads it again and says why
  return std::find(writer_files_.begin(), writer_files_.end(), platform::FileId{info->device, info->inode}) !=
                 writer_files_.end()
             ? Writing::Yes
             : Writing::No;
}

// Returns true only the first time a stem is seen. The set is cleared at 4 × 256 = 1024 names, so
// a name may be warned about again after that.
bool SegmentScanner::warn_once(const std::string& stem) {
  // Names of files that stay unreadable or empty of media must not pile up.
  if (warned_.size() >= 4 * kMaxLeft) warned_.clear();
  return warned_.insert(stem).second;
}

void SegmentScanner::settle(const std::string& stem, std::vector<FinishedSegment>& out, std::uint64_t* removed) {
  auto leave = [&] {
    // At 256 names, the smallest-sorting name is evicted and will be judged again if it is still
    // there.
    if (left_.size() >= kMaxLeft) left_.erase(left_.begin());
    left_.insert(stem);
  };
  const auto start = segment_start(stem);
  if (!start) return leave();  // not a real date: no file of ffmpeg's
  const fs::path path = staging_ / segment_name(stem);
  std::error_code ec;
  auto info = platform::resolved_info(path, ec);
  // Empty files are deleted without any media check. During `pass`, `removed` is null and nothing
  // is counted.
  if (info && info->size == 0) {
    fs::remove(path, ec);
    if (removed) ++*removed;
    return;
  }
  // When `info` is missing, `ec` comes from `resolved_info` and `media` is false.
  const bool media = info && segment_has_media(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  // Something that is not a regular file is left for good and never judged again.
  if (ec && platform::is_not_a_regular_file(ec)) return leave();
  if (ec) {
    // Not read is not judged: tried again at the next pass.
    if (warn_once(stem)) {
      log::warn(kTarget, "Segment cannot be read; trying again at the next pass",
                ids(folder_, {{"segment_id", stem}, {"error", platform::os_error_text(ec.value())}}));
    }
    return;
  }
  if (!media) {
    if (warn_once(stem)) {
      log::warn(kTarget, "Segment holds no media; not announced",
                ids(folder_, {{"segment_id", stem}, {"bytes", info->size}}));
    }
    // A running ffmpeg may write it and close it again; once nobody writes it,
    // it leaves the staging folder like footage, unannounced.
    if (writer_) return;
  }
  // Without media, the file is placed without queue entries and is not announced.
  auto placed = place_segment(folder_, stem, media, ec);
  if (!placed) {
    if (warn_once(stem)) {
      log::warn(kTarget, "Segment cannot be placed in the segment folder; trying again at the next pass",
                ids(folder_, {{"segment_id", stem}, {"error", platform::os_error_text(ec.value())}}));
    }
    return;
  }
  // After a successful placement, a later failure under the same name may be warned about again.
  warned_.erase(stem);
  if (!media) return;
  if (*placed != stem) {
    log::debug(kTarget, "Segment name taken; placed under the next free second",
               ids(folder_, {{"segment_id", stem}, {"placed_as", *placed}}));
  }
  // The notice uses the placed stem. That stem came from `segment_stem_at`, so `segment_start`
  // always parses it.
  out.push_back(FinishedSegment{folder_.camera_id, *placed, folder_.dir / segment_name(*placed),
                                *segment_start(*placed), std::uint64_t{folder_.segment_seconds} * 1000, info->size,
                                folder_.stream});
}

void SegmentScanner::give_back(const FinishedSegment& segment) {
  // Let go, it stays in its durable queue: the writer finds it again, the next start spools it.
  if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
  waiting_.push_back(segment);
}

// For example, a start 10.9 s ago gives 10, and a start in the future gives 0.
std::uint64_t segment_age_s(sys_seconds start, system_clock::time_point now) {
  auto age = duration_cast<seconds>(now - start);  // truncates toward zero
  return age.count() > 0 ? static_cast<std::uint64_t>(age.count()) : 0;
}

// A main announcement gives "recording" only while sub is up, and "offline" otherwise. A sub
// announcement records the age, keeps "degraded" only when main is down and the state was already
// "degraded", and otherwise gives "recording".
void apply_segment_announced(CameraStatus& status, StreamKind stream, std::uint64_t age_s) {
  if (stream == StreamKind::Main) {
    status.main_up = true;
    status.state = status.sub_up ? "recording" : "offline";
  } else {
    status.sub_up = true;
    status.last_segment_age_s = age_s;
    status.state = (!status.main_up && status.state == "degraded") ? "degraded" : "recording";
  }
}

// Main down gives "degraded" while sub is up, and "offline" otherwise. Sub down always gives
// "offline".
void apply_stream_down(CameraStatus& status, StreamKind stream) {
  if (stream == StreamKind::Main) {
    status.main_up = false;
    status.state = status.sub_up ? "degraded" : "offline";
  } else {
    status.sub_up = false;
    status.state = "offline";
  }
}

}  // namespace ombrix
