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
#include "platform/process.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kPrefix = "seg_";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::size_t kNameLength = 23;
constexpr std::size_t kStemLength = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> stem_of_name(std::string_view name) {
  if (name.size() != kNameLength || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(kPrefix.size(), kStemLength);
  for (std::size_t i = 0; i < kStemLength; ++i) {
    if (i == 8 ? stem[i] != 'T' : !is_digit(stem[i])) return std::nullopt;
  }
  if (stem.substr(13, 2) == "60") return std::nullopt;
  return std::string(stem);
}

fs::path segment_path(const fs::path& dir, const std::string& stem) {
  return dir / text::path_from_utf8(std::string(kPrefix) + stem + std::string(kSuffix));
}

}  // namespace

std::optional<std::string> parse_segment_stem(const fs::path& path) {
  // Only ASCII names qualify: what the rendering replaces cannot pass.
  return stem_of_name(text::display(path.filename()));
}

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
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_seconds{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{sec};
}

std::string segment_stem_at(sys_seconds t) { return date::format("%Y%m%dT%H%M%S", t); }

std::vector<std::string> list_segment_stems(const fs::path& dir) {
  std::vector<std::string> stems;
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(dir, ec);
  if (!scan) return stems;
  while (auto name = scan->next(ec)) {
    if (auto stem = stem_of_name(*name)) stems.push_back(std::move(*stem));
  }
  std::sort(stems.begin(), stems.end());
  return stems;
}

namespace {

// Calls `fn(stem)` for every segment-named entry of `dir`, one at a time.
template <typename Fn>
std::error_code each_segment(platform::DirectoryScan& scan, Fn&& fn) {
  std::error_code ec;
  while (auto name = scan.next(ec)) {
    if (auto stem = stem_of_name(*name)) fn(*stem);
  }
  return ec;
}

std::string segment_name(const std::string& stem) { return std::string(kPrefix) + stem + std::string(kSuffix); }

// Calls `fn(stem)` for the stem of every second from `from` to `to`, in order;
// formatted by hand, as a day's worth of names may be asked for.
template <typename Fn>
void each_second_stem(sys_seconds from, sys_seconds to, Fn&& fn) {
  auto put = [](char* at, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  char stem[kStemLength];
  for (auto day = floor<days>(from); day <= to; day += days{1}) {
    const date::year_month_day ymd{day};
    put(stem, static_cast<int>(ymd.year()), 4);
    put(stem + 4, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
    put(stem + 6, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
    stem[8] = 'T';
    const sys_seconds begin = std::max<sys_seconds>(from, day), end = std::min<sys_seconds>(to, day + seconds{86399});
    for (sys_seconds at = begin; at <= end; at += seconds{1}) {
      const auto in_day = static_cast<int>((at - day).count());
      put(stem + 9, in_day / 3600, 2);
      put(stem + 11, in_day / 60 % 60, 2);
      put(stem + 13, in_day % 60, 2);
      fn(std::string_view(stem, kStemLength));
    }
  }
}

// Deletes the entry when it is an empty regular file, judged at the open folder.
bool remove_if_empty(const platform::DirectoryScan& scan, const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  auto info = scan.entry(segment_name(stem), ec);
  // Unreadable metadata is no proof of emptiness: the file stays.
  if (!info || info->kind != platform::EntryKind::Regular || info->size > 0) return false;
  fs::remove(dir / text::path_from_utf8(segment_name(stem)), ec);
  return !ec;  // one held open (on Windows) stays, and is not counted
}

}  // namespace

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
    if (size < header || size > end - at) break;  // damaged, or cut short
    if (type == "moov") moov = true;
    if (type == "moof") moof = true;
    if (type == "mdat" && size > header) {
      if (moof) return true;
      plain_data = true;
    }
    if (moov && plain_data) return true;
    at += size;
  }
  return false;
}

void SeenStems::add(std::string stem) {
  if (set_.insert(stem).second) order_.push_back(std::move(stem));
}

void SeenStems::forget(const std::string& stem) {
  if (set_.erase(stem) > 0) std::erase(order_, stem);
}

void SeenStems::trim() {
  if (order_.size() <= kTrimAbove) return;
  while (order_.size() > kKeep) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

log::Fields stream_fields(std::string_view camera_id, StreamKind stream, log::Fields more) {
  log::Fields out = {{"camera_id", std::string(camera_id)}, {"stream", stream_label(stream)}};
  for (auto& x : more) out.push_back(std::move(x));
  return out;
}

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";

log::Fields ids(const SegmentFolder& f, log::Fields more = {}) {
  return stream_fields(f.camera_id, f.stream, std::move(more));
}

}  // namespace

bool SegmentScanner::open_watch() {
  std::error_code ec;
  watch_ = platform::FolderWatch::open(folder_.dir, ec);
  if (watch_) {
    watch_failed_ = false;
    return true;
  }
  if (!watch_failed_) {
    log::warn(kTarget, "Segment folder cannot be watched; listing it each pass instead",
              ids(folder_, {{"error", platform::os_error_text(ec.value())}}));
    watch_failed_ = true;
  }
  return false;
}

std::vector<FinishedSegment> SegmentScanner::start(const StreamBaseline& baseline, system_clock::time_point now,
                                                   std::uint64_t& removed, bool watch) {
  std::vector<FinishedSegment> out;
  removed = 0;
  baseline_ = baseline;
  // Watched before it is listed, so that a file closed after the listing still
  // reports; else the first pass watches, then lists again.
  if (watch) open_watch();
  last_listing_ = steady_clock::now();
  if (first_listing(now, out, removed)) seen_.trim();
  return out;
}

bool SegmentScanner::first_listing(system_clock::time_point now, std::vector<FinishedSegment>& out,
                                   std::uint64_t& removed) {
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(folder_.dir, ec);
  if (!scan) {
    // A folder that is not there yet holds nothing of an earlier run.
    if (ec != std::errc::no_such_file_or_directory) {
      listing_failed(ec);
      return false;
    }
  }
  const auto t = floor<seconds>(now);
  // A manifest line ahead of the clock: the clock stepped back under recorded
  // footage, whose names up to a day ahead are read and reconciled.
  const bool behind = baseline_.newest_stem && *baseline_.newest_stem > segment_stem_at(t + kFutureSlack);
  const std::string latest = segment_stem_at(t + (behind ? seconds{kShiftHorizon} : kFutureSlack));
  const std::string oldest = segment_stem_at(t - kReconcileWindow);
  const bool reconcile = baseline_.has_lines;
  std::string floor = baseline_.newest_stem.value_or(reconcile ? oldest : std::string());
  std::string newest;
  std::vector<std::string> fresh;  // at most a day's names, whatever the folder holds
  std::vector<std::string> newest_names;
  auto from = segment_start(floor);
  if (!from || floor < oldest) from = t - kReconcileWindow;
  if (scan && reconcile && !behind && t + kFutureSlack - *from <= kStartLookups) {
    // Only names after the newest line count: each second's name is looked up
    // at the open folder, a cost of the time since that line, never of the
    // footage the folder holds.
    each_second_stem(*from + seconds{1}, t + kFutureSlack, [&](std::string_view stem) {
      std::error_code eec;
      // Anything but "not there" is a candidate: settling it reports what fails.
      if (scan->entry(segment_name(std::string(stem)), eec) || eec != std::errc::no_such_file_or_directory) {
        fresh.emplace_back(stem);
      }
    });
    // An unclean stop leaves an empty file only among the newest names, all after the newest line.
    newest_names.assign(fresh.size() > kStartCleanup ? fresh.end() - kStartCleanup : fresh.begin(), fresh.end());
  } else if (scan) {
    // Names only. Without a line nothing is announced: they set the floor.
    ec = each_segment(*scan, [&](const std::string& stem) {
      if (newest_names.size() < kStartCleanup || stem > newest_names.front()) {
        newest_names.push_back(stem);
        std::push_heap(newest_names.begin(), newest_names.end(), std::greater<>());
        if (newest_names.size() > kStartCleanup) {
          std::pop_heap(newest_names.begin(), newest_names.end(), std::greater<>());
          newest_names.pop_back();
        }
      }
      note_taken(stem, now);
      if (stem > latest) return;  // named in the future: never listed
      newest = std::max(newest, stem);
      if (reconcile && stem > floor && stem >= oldest) fresh.push_back(stem);
    });
    std::sort(fresh.begin(), fresh.end());
    if (ec) {
      listing_failed(ec);
      return false;
    }
  }
  if (scan) {
    for (const auto& stem : newest_names) {
      if (remove_if_empty(*scan, folder_.dir, stem)) ++removed;
    }
  }
  started_ = true;
  listing_failed_ = false;
  if (!reconcile) floor = newest;  // nothing of a stream without a line is old evidence
  seen_.raise_floor(floor);
  if (baseline_.newest_stem) note_taken(*baseline_.newest_stem, now);  // its file is there too
  note_name(newest, now);
  if (!fresh.empty()) {
    note_name(fresh.back(), now);
    note_taken(fresh.back(), now);
  }
  read_writer();
  judge(fresh, now, out);
  return true;
}

std::vector<FinishedSegment> SegmentScanner::pass(system_clock::time_point now) {
  std::vector<FinishedSegment> out;
  const auto clock = now;
  now += shift_;  // the writer's names run this far ahead
  // What waits from earlier passes goes first, oldest first.
  for (const auto& stem : std::exchange(again_, {})) settle(stem, now, out);
  if (!started_) {
    std::uint64_t removed = 0;
    if (!watch_) open_watch();
    last_listing_ = steady_clock::now();
    first_listing(now, out, removed);
    seen_.trim();
    return out;
  }
  bool listing = listing_due_;
  if (!watch_) {
    open_watch();
    listing = true;  // without a watch every pass lists; with a new one, once
  } else {
    std::error_code ec;
    auto events = watch_->take(ec);
    bool read = false;
    for (auto& e : events) {
      auto stem = e.name.empty() ? std::nullopt : stem_of_name(e.name);
      switch (e.change) {
        case platform::FolderChange::Added:
          if (stem) note_name(*stem, now);
          if (stem) note_taken(*stem, clock);
          if (stem && !seen_.contains(*stem) && !again_.contains(*stem)) add_open(*stem);
          break;
        case platform::FolderChange::Closed:
          // ffmpeg closes its first file once after the header and opens it
          // again at once: a file its writer holds again is not finished.
          if (stem && open_.contains(*stem)) {
            if (!read) read_writer();
            read = true;
            // Where the writer's files cannot be read, as in a listing, only
            // the newest file may still be written: it waits for a newer one.
            const Writing w = writing(*stem);
            if (w == Writing::No || (w == Writing::Unsure && *stem != newest_)) {
              settle(*stem, now, out);
            } else if (w == Writing::Unsure) {
              closed_unsure_.insert(*stem);
            }
          }
          break;
        case platform::FolderChange::Removed:
          if (stem) open_.erase(*stem);
          break;
        case platform::FolderChange::Attributes:
          break;
        case platform::FolderChange::Overflow:
          listing = true;
          break;
        case platform::FolderChange::Gone:
          watch_.reset();
          listing = true;
          break;
      }
    }
    if (ec) listing = true;  // events may be lost
    if (!watch_) open_watch();
    if (!platform::folder_watch_reports_closes()) read = settle_unheld(read, now, out);
    settle_closed_unsure(read, now, out);
  }
  if (listing || steady_clock::now() - last_listing_ >= kSafetyListing) relist(now, out);
  seen_.trim();
  return out;
}

void SegmentScanner::relist(system_clock::time_point now, std::vector<FinishedSegment>& out) {
  last_listing_ = steady_clock::now();
  listing_due_ = false;
  const auto t = floor<seconds>(now);
  const std::string latest = segment_stem_at(t + kFutureSlack);
  const std::string oldest = segment_stem_at(t - kReconcileWindow);
  std::vector<std::string> fresh;
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(folder_.dir, ec);
  if (scan) {
    ec = each_segment(*scan, [&](const std::string& stem) {
      note_taken(stem, now - shift_);
      if (seen_.contains(stem) || again_.contains(stem)) return;
      // A name awaiting its close is taken whatever its name: its close event may be what was lost.
      if (open_.contains(stem) || (stem > seen_.floor() && stem <= latest && stem >= oldest)) fresh.push_back(stem);
    });
  }
  if (ec) {
    // A folder that is gone holds nothing; any other failure is listed again.
    if (ec != std::errc::no_such_file_or_directory) listing_failed(ec);
    return;
  }
  listing_failed_ = false;
  std::sort(fresh.begin(), fresh.end());
  if (!fresh.empty()) note_name(fresh.back(), now);
  // Names awaiting their close that are no longer in the folder are forgotten.
  open_.clear();
  // Read after the listing: a file listed and not held now was closed before.
  read_writer();
  judge(fresh, now, out);
}

// Closed files that were the newest while the writer's files could not be
// read: finished once a newer one exists, or once they can be told apart.
void SegmentScanner::settle_closed_unsure(bool writer_read, system_clock::time_point now,
                                          std::vector<FinishedSegment>& out) {
  std::erase_if(closed_unsure_, [&](const std::string& stem) { return !open_.contains(stem); });
  if (closed_unsure_.empty()) return;
  if (!writer_read) read_writer();
  for (const auto& stem : std::vector<std::string>(closed_unsure_.begin(), closed_unsure_.end())) {
    const Writing w = writing(stem);
    if (w == Writing::Unsure && stem == newest_) continue;
    closed_unsure_.erase(stem);
    if (w != Writing::Yes) settle(stem, now, out);  // held again: its next close decides
  }
}

// Where the watch reports no closes, a file is closed once its writer no
// longer holds it. The newest may still be between the writer's close after
// the header and its opening again: it waits for a newer file or for the
// writer's end. True when the writer's files were read.
bool SegmentScanner::settle_unheld(bool writer_read, system_clock::time_point now, std::vector<FinishedSegment>& out) {
  std::vector<std::string> candidates;
  for (const auto& stem : open_) {
    if (!writer_ || stem != newest_) candidates.push_back(stem);
  }
  if (candidates.empty()) return writer_read;
  if (!writer_read) read_writer();
  for (const auto& stem : candidates) {
    if (writing(stem) != Writing::Yes) settle(stem, now, out);
  }
  return true;
}

void SegmentScanner::listing_failed(const std::error_code& ec) {
  listing_due_ = true;
  if (!listing_failed_) {
    log::warn(kTarget, "Segment folder cannot be listed; listing it again at the next pass",
              ids(folder_, {{"error", platform::os_error_text(ec.value())}}));
    listing_failed_ = true;
  }
}

void SegmentScanner::read_writer() {
  writer_files_.clear();
  writer_known_ = true;
  if (!writer_) return;
  std::error_code ec;
  writer_files_ = platform::files_open_for_writing(*writer_, ec);
  writer_known_ = !ec;
}

SegmentScanner::Writing SegmentScanner::writing(const std::string& stem) const {
  if (!writer_) return Writing::No;
  if (!writer_known_) return Writing::Unsure;
  std::error_code ec;
  auto info = platform::resolved_info(segment_path(folder_.dir, stem), ec);
  if (!info) return Writing::No;  // settling reads it again and says why
  return std::find(writer_files_.begin(), writer_files_.end(), platform::FileId{info->device, info->inode}) !=
                 writer_files_.end()
             ? Writing::Yes
             : Writing::No;
}

// Listed names, ascending: each is settled unless its writer still holds it.
void SegmentScanner::judge(const std::vector<std::string>& stems, system_clock::time_point now,
                           std::vector<FinishedSegment>& out) {
  for (std::size_t i = 0; i < stems.size(); ++i) {
    Writing w = writing(stems[i]);
    // Where the writer's files cannot be read, only the newest may still be written.
    if (w == Writing::Yes || (w == Writing::Unsure && i + 1 == stems.size())) {
      add_open(stems[i]);
      continue;
    }
    settle(stems[i], now, out);
  }
}

void SegmentScanner::note_name(const std::string& stem, system_clock::time_point now) {
  if (stem > newest_ && stem <= segment_stem_at(floor<seconds>(now) + kFutureSlack)) newest_ = stem;
}

void SegmentScanner::note_taken(const std::string& stem, system_clock::time_point clock) {
  if (stem > taken_ && stem <= segment_stem_at(floor<seconds>(clock) + seconds{kShiftHorizon})) taken_ = stem;
}

seconds SegmentScanner::name_shift_needed(system_clock::time_point now) const {
  auto newest = segment_start(taken_);
  if (!newest) return seconds{0};
  return std::max(seconds{0}, *newest + seconds{1} - floor<seconds>(now));
}

std::optional<seconds> SegmentScanner::names_ahead_of_writer(system_clock::time_point now, bool stepped_back) const {
  auto newest = segment_start(taken_);
  const auto naming = floor<seconds>(now) + shift_;
  // Its own newest file bears the naming clock's second at most, and on a
  // steady clock the next one comes a segment later.
  if (!newest || *newest < naming || (*newest == naming && !stepped_back)) return std::nullopt;
  return *newest - naming;
}

std::optional<milliseconds> SegmentScanner::wait_for_fresh_name(system_clock::time_point now) const {
  auto start = segment_start(newest_);
  if (!start || *start + seconds{1} <= now || *start > now + seconds{2}) return std::nullopt;
  return ceil<milliseconds>(*start + seconds{1} - now);
}

void SegmentScanner::give_back(const FinishedSegment& segment) {
  seen_.forget(segment.segment_id);
  again_.insert(segment.segment_id);
}

void SegmentScanner::add_open(const std::string& stem) {
  open_.insert(stem);
  // Names created but never closed (links, folders) must not pile up.
  while (open_.size() > kMaxOpen) open_.erase(open_.begin());
}

bool SegmentScanner::warn_once(const std::string& stem) {
  // Names of files that stay unreadable or empty of media must not pile up either.
  if (warned_.size() >= 4 * kMaxOpen) warned_.clear();
  return warned_.insert(stem).second;
}

void SegmentScanner::handled(const std::string& stem, system_clock::time_point now) {
  seen_.add(stem);
  open_.erase(stem);
  again_.erase(stem);
  warned_.erase(stem);
  if (stem <= segment_stem_at(floor<seconds>(now) + kFutureSlack)) seen_.raise_floor(stem);
}

void SegmentScanner::settle(const std::string& stem, system_clock::time_point now,
                            std::vector<FinishedSegment>& out) {
  auto start = segment_start(stem);
  if (!start) {
    handled(stem, now);  // not a real date: left alone
    return;
  }
  fs::path path = segment_path(folder_.dir, stem);
  std::error_code ec;
  auto info = platform::resolved_info(path, ec);
  if (info && info->size == 0) {
    fs::remove(path, ec);
    handled(stem, now);
    return;
  }
  bool media = info && segment_has_media(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (ec && platform::is_not_a_regular_file(ec))) {
    handled(stem, now);  // gone, or no file of ffmpeg's (a link, a folder): nothing to announce
    return;
  }
  if (ec) {
    // Not read is not judged: tried again at the next pass.
    open_.erase(stem);
    again_.insert(stem);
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
    // Left in the folder; should it be written and closed again, it is judged again.
    seen_.forget(stem);
    again_.erase(stem);
    add_open(stem);
    if (stem <= segment_stem_at(floor<seconds>(now) + kFutureSlack)) seen_.raise_floor(stem);
    return;
  }
  handled(stem, now);
  out.push_back(FinishedSegment{folder_.camera_id, stem, std::move(path), *start,
                                std::uint64_t{folder_.segment_seconds} * 1000, info->size, folder_.stream, shift_});
}

std::uint64_t segment_age_s(sys_seconds start, system_clock::time_point now) {
  auto age = duration_cast<seconds>(now - start);  // truncates toward zero
  return age.count() > 0 ? static_cast<std::uint64_t>(age.count()) : 0;
}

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
