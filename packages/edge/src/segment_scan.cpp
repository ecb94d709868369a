/*
 * Reads and checks segment file names, lists folders of them, and does one scan pass's file work.
 * collect_finished_segments lists a folder, keeps the stems that SeenStems has not seen, holds
 * back the newest, deletes empty older files and returns the rest as FinishedSegment records.
 * SeenStems remembers handled stems up to a bound, with a floor for the stems it has dropped. The
 * apply_* functions update a CameraStatus when a stream announces a segment or goes down.
 */
#include "segment_scan.hpp"

#include <algorithm>
#include <system_error>

#include <date/date.h>

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kPrefix = "seg_";
constexpr std::string_view kSuffix = ".mp4";
// The "seg_" prefix (4), the stem (15) and the ".mp4" suffix (4) add up to 23.
constexpr std::size_t kNameLength = 23;
constexpr std::size_t kStemLength = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> stem_of_name(std::string_view name) {
  if (name.size() != kNameLength || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(kPrefix.size(), kStemLength);
  for (std::size_t i = 0; i < kStemLength; ++i) {
    // The stem follows the pattern YYYYMMDDTHHMMSS: index 8 is the 'T' and every other index is a
    // digit.
    if (i == 8 ? stem[i] != 'T' : !is_digit(stem[i])) return std::nullopt;
  }
  // Indices 13 and 14 are the seconds.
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
  // The shape is checked again because the stem may not have come from parse_segment_stem.
  if (stem.size() != kStemLength || stem[8] != 'T') return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      // -1 marks a non-digit; a field of digits can never be negative.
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
  // ymd.ok() rejects a month outside 1–12 and a day past the end of its month, leap years
  // included.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_seconds{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{sec};
}

std::vector<std::string> list_segment_stems(const fs::path& dir) {
  std::vector<std::string> stems;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error ends the listing quietly and keeps what has been read so far.
  for (; !ec && it != end; it.increment(ec)) {
    if (auto stem = parse_segment_stem(it->path())) stems.push_back(std::move(*stem));
  }
  // Every field has a fixed width, so sorting the strings also sorts them by time.
  std::sort(stems.begin(), stems.end());
  return stems;
}

std::uint64_t remove_empty_segments(const fs::path& dir) {
  std::uint64_t removed = 0;
  for (const auto& stem : list_segment_stems(dir)) {
    fs::path path = segment_path(dir, stem);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A file whose size cannot be read is removed as well.
    if (ec || size == 0) {
      fs::remove(path, ec);
      ++removed;
    }
  }
  return removed;
}

SeenStems::SeenStems(const std::vector<std::string>& sorted_stems) {
  for (const auto& s : sorted_stems) add(s);
}

bool SeenStems::contains(const std::string& stem) const {
  // The floor stands for the stems dropped by trim. An empty floor means nothing has been dropped.
  return (!floor_.empty() && stem <= floor_) || set_.contains(stem);
}

void SeenStems::add(std::string stem) {
  // A duplicate is ignored, so each stem appears in order_ only once.
  if (set_.insert(stem).second) order_.push_back(std::move(stem));
}

void SeenStems::trim() {
  if (order_.size() <= kTrimAbove) return;
  // Example: with 600 stems, the 344 added earliest are dropped and 256 stay.
  while (order_.size() > kKeep) {
    // max is needed because order_ follows the order stems were added, which need not be sorted.
    floor_ = std::max(floor_, order_.front());
    set_.erase(order_.front());
    order_.pop_front();
  }
}

std::vector<FinishedSegment> collect_finished_segments(const SegmentFolder& folder, SeenStems& seen) {
  std::vector<FinishedSegment> out;
  // One listing per pass; only unseen names are kept and sorted, so a folder
  // of a month's segments costs little more than reading it.
  std::vector<std::string> fresh;
  std::string newest;
  std::size_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(folder.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto stem = parse_segment_stem(it->path());
    if (!stem) continue;
    ++count;
    // The newest name is tracked over every entry, seen ones included.
    if (*stem > newest) newest = *stem;
    if (!seen.contains(*stem)) fresh.push_back(std::move(*stem));
  }
  // With fewer than two names, the only file may still be growing, and seen is not trimmed.
  if (count < 2) return out;
  std::sort(fresh.begin(), fresh.end());
  // The held-back newest stem is not added to seen, so a later pass looks at it again.
  if (!fresh.empty() && fresh.back() == newest) fresh.pop_back();  // may still be growing

  for (auto& stem : fresh) {
    // It is marked seen before the checks, so an invalid or deleted file is not retried.
    seen.add(stem);
    auto start = segment_start(stem);
    if (!start) continue;
    fs::path path = segment_path(folder.dir, stem);
    std::error_code size_ec;
    auto size = fs::file_size(path, size_ec);
    if (size_ec || size == 0) {
      fs::remove(path, size_ec);
      continue;
    }
    out.push_back(FinishedSegment{folder.camera_id, stem, std::move(path), *start,
                                  std::uint64_t{folder.segment_seconds} * 1000, size, folder.stream});
  }
  seen.trim();
  return out;
}

std::uint64_t segment_age_s(sys_seconds start, system_clock::time_point now) {
  auto age = duration_cast<seconds>(now - start);  // truncates toward zero
  // A negative age, meaning a start in the future, becomes 0.
  return age.count() > 0 ? static_cast<std::uint64_t>(age.count()) : 0;
}

void apply_segment_announced(CameraStatus& status, StreamKind stream, std::uint64_t age_s) {
  if (stream == StreamKind::Main) {
    status.main_up = true;
    // An announcing main stream gives "recording" only if the sub stream is also up, and "offline"
    // otherwise.
    status.state = status.sub_up ? "recording" : "offline";
  } else {
    status.sub_up = true;
    status.last_segment_age_s = age_s;
    // A sub announcement keeps "degraded" only while main is down and the state was already
    // "degraded". Otherwise it gives "recording".
    status.state = (!status.main_up && status.state == "degraded") ? "degraded" : "recording";
  }
}

void apply_stream_down(CameraStatus& status, StreamKind stream) {
  if (stream == StreamKind::Main) {
    status.main_up = false;
    // Main going down leaves "degraded" if sub is still up.
    status.state = status.sub_up ? "degraded" : "offline";
  } else {
    status.sub_up = false;
    status.state = "offline";
  }
}

}  // namespace ombrix
