#include "recording/segment_scan.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <date/date.h>

#include "base/log.hpp"
#include "platform/dir_scan.hpp"
#include "platform/file_info.hpp"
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
  return dir / (std::string(kPrefix) + stem + std::string(kSuffix));
}

}  // namespace

std::optional<std::string> parse_segment_stem(const fs::path& path) {
  // Only ASCII names qualify, so the native bytes can be checked directly.
  return stem_of_name(path.filename().native());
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
void each_segment(const fs::path& dir, Fn&& fn) {
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(dir, ec);
  if (!scan) return;
  while (auto name = scan->next(ec)) {
    if (auto stem = stem_of_name(*name)) fn(*stem);
  }
}

// Deletes the file when it is empty or its metadata cannot be read.
bool remove_if_empty(const fs::path& path) {
  std::error_code ec;
  auto info = platform::resolved_info(path, ec);
  if (info && info->size > 0) return false;
  fs::remove(path, ec);
  return true;
}

}  // namespace

std::uint64_t remove_empty_segments(const fs::path& dir) {
  std::uint64_t removed = 0;
  each_segment(dir, [&](const std::string& stem) {
    if (remove_if_empty(segment_path(dir, stem))) ++removed;
  });
  return removed;
}

bool segment_has_media(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  auto be = [](const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  };
  bool moov = false, moof = false, plain_data = false;
  std::uint64_t at = 0;
  // A fragmented file holds a pair per key frame: a segment's worth is a few
  // dozen boxes, and the answer is known at its first whole fragment.
  while (at + 8 <= end) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
    std::uint64_t size = be(head, 4), header = 8;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (size == 1) {
      if (at + 16 > end || !in.read(reinterpret_cast<char*>(head + 8), 8)) break;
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
                                                   std::uint64_t& removed) {
  std::vector<FinishedSegment> out;
  removed = 0;
  // Watched before it is listed, so that a file closed after the listing still reports.
  open_watch();
  last_listing_ = steady_clock::now();
  const auto t = floor<seconds>(now);
  const std::string latest = segment_stem_at(t + kFutureSlack);
  const std::string oldest = segment_stem_at(t - kReconcileWindow);
  const bool reconcile = baseline.has_lines;
  std::string floor = baseline.newest_stem.value_or(reconcile ? oldest : std::string());
  std::string newest;
  // Only stems of the last day above the baseline are kept: at most a day's
  // segments, whatever the folder holds.
  std::vector<std::string> fresh;
  each_segment(folder_.dir, [&](const std::string& stem) {
    if (remove_if_empty(segment_path(folder_.dir, stem))) {
      ++removed;
      return;
    }
    if (stem > latest) return;  // named in the future: never listed
    newest = std::max(newest, stem);
    if (reconcile && stem > floor && stem >= oldest) fresh.push_back(stem);
  });
  if (!reconcile) floor = newest;  // nothing of a stream without a line is old evidence
  seen_.raise_floor(floor);
  std::sort(fresh.begin(), fresh.end());
  bool can_tell = true;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    std::error_code ec;
    bool writing = platform::open_for_writing(segment_path(folder_.dir, fresh[i]), ec);
    // Where the system cannot tell, only the newest file may still be written.
    if (ec) can_tell = false;
    if (writing || (!can_tell && i + 1 == fresh.size())) {
      add_open(fresh[i]);
      continue;
    }
    settle(fresh[i], now, out);
  }
  seen_.trim();
  return out;
}

std::vector<FinishedSegment> SegmentScanner::pass(system_clock::time_point now) {
  std::vector<FinishedSegment> out;
  bool listing = false;
  if (!watch_) {
    open_watch();
    listing = true;  // without a watch every pass lists; with a new one, once
  } else {
    std::error_code ec;
    for (auto& e : watch_->take(ec)) {
      auto stem = e.name.empty() ? std::nullopt : stem_of_name(e.name);
      switch (e.change) {
        case platform::FolderChange::Added:
          if (stem && !seen_.contains(*stem)) add_open(*stem);
          break;
        case platform::FolderChange::Closed:
          // ffmpeg closes its first file once after the header and opens it
          // again at once: a file written again is not finished.
          if (stem && open_.contains(*stem)) {
            std::error_code wec;
            if (!platform::open_for_writing(segment_path(folder_.dir, *stem), wec)) settle(*stem, now, out);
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
  }
  if (listing || steady_clock::now() - last_listing_ >= kSafetyListing) relist(now, out);
  seen_.trim();
  return out;
}

void SegmentScanner::relist(system_clock::time_point now, std::vector<FinishedSegment>& out) {
  last_listing_ = steady_clock::now();
  const auto t = floor<seconds>(now);
  const std::string latest = segment_stem_at(t + kFutureSlack);
  const std::string oldest = segment_stem_at(t - kReconcileWindow);
  std::vector<std::string> fresh;
  each_segment(folder_.dir, [&](const std::string& stem) {
    if (stem > seen_.floor() && stem <= latest && stem >= oldest && !seen_.contains(stem) && !open_.contains(stem)) {
      fresh.push_back(stem);
    }
  });
  std::sort(fresh.begin(), fresh.end());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    std::error_code ec;
    bool writing = platform::open_for_writing(segment_path(folder_.dir, fresh[i]), ec);
    if (writing || (ec && i + 1 == fresh.size())) {
      add_open(fresh[i]);
      continue;
    }
    settle(fresh[i], now, out);
  }
}

void SegmentScanner::add_open(const std::string& stem) {
  open_.insert(stem);
  // Names created but never closed (links, folders) must not pile up.
  while (open_.size() > kMaxOpen) open_.erase(open_.begin());
}

void SegmentScanner::settle(const std::string& stem, system_clock::time_point now,
                            std::vector<FinishedSegment>& out) {
  seen_.add(stem);
  open_.erase(stem);
  if (stem <= segment_stem_at(floor<seconds>(now) + kFutureSlack)) seen_.raise_floor(stem);
  auto start = segment_start(stem);
  if (!start) return;  // not a real date: left alone
  fs::path path = segment_path(folder_.dir, stem);
  std::error_code ec;
  auto info = platform::resolved_info(path, ec);
  if (!info || info->size == 0) {
    fs::remove(path, ec);
    return;
  }
  if (!segment_has_media(path)) {
    log::warn(kTarget, "Segment holds no media; not announced",
              ids(folder_, {{"segment_id", stem}, {"bytes", info->size}}));
    // Left in the folder; should it be written and closed again, it is judged again.
    seen_.forget(stem);
    add_open(stem);
    return;
  }
  out.push_back(FinishedSegment{folder_.camera_id, stem, std::move(path), *start,
                                std::uint64_t{folder_.segment_seconds} * 1000, info->size, folder_.stream});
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
