#include "evidence/spool.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <date/date.h>

#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "platform/file_io.hpp"
#include "platform/file_reader.hpp"
#include "platform/links.hpp"
#include "platform/open_path.hpp"

namespace ombrix {

namespace fs = std::filesystem;

std::string_view prefix(SpoolKind kind) {
  switch (kind) {
    case SpoolKind::Segments: return "segment_";
    case SpoolKind::Frames: return "frames_";
    case SpoolKind::Txns: return "txns_";
  }
  return {};
}

std::string_view ingest_path(SpoolKind kind) {
  switch (kind) {
    case SpoolKind::Segments: return "/ingest/segments";
    case SpoolKind::Frames: return "/ingest/frames";
    case SpoolKind::Txns: return "/ingest/txns";
  }
  return {};
}

std::string_view content_type(SpoolKind kind) {
  switch (kind) {
    case SpoolKind::Segments: return "video/mp4";
    case SpoolKind::Frames: return "application/x-tar";
    case SpoolKind::Txns: return "application/json";
  }
  return {};
}

std::optional<std::string_view> camera_end_marker(SpoolKind kind) {
  switch (kind) {
    case SpoolKind::Segments: return ".mp4";
    case SpoolKind::Frames: return ".tar";
    case SpoolKind::Txns: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view content_suffix(SpoolKind kind) {
  switch (kind) {
    case SpoolKind::Segments: return "mp4";
    case SpoolKind::Frames: return "tar";
    case SpoolKind::Txns: return "json";
  }
  return {};
}

std::string_view state_extension(SpoolState state) {
  switch (state) {
    case SpoolState::Pending: return "pending";
    case SpoolState::Uploaded: return "uploaded";
    case SpoolState::Rejected: return "rejected";
  }
  return {};
}

std::string_view park_reason_text(ParkReason reason) {
  switch (reason) {
    case ParkReason::Unrecognised: return "unrecognised spool file name";
    case ParkReason::NoTimestamp:
      return "no parseable timestamp in the file name (written by an older agent?)";
  }
  return {};
}

bool spool_name_part_ok(std::string_view part) {
  return part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

std::optional<std::string> camera_spool_name(SpoolKind kind, std::string_view camera_id,
                                             std::string_view segment_id) {
  if (!spool_name_part_ok(camera_id) || !spool_name_part_ok(segment_id)) return std::nullopt;
  std::string name{prefix(kind)};
  name.append(camera_id).append("_").append(segment_id).append(".");
  name.append(content_suffix(kind)).append(".").append(state_extension(SpoolState::Pending));
  return name;
}

// Removes every ".pending", scanning once from the left; what the removal
// joins together is not looked at again.
std::string remove_pending(std::string_view name) {
  static constexpr std::string_view needle = ".pending";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = name.find(needle, from)) != std::string_view::npos;
       from = at + needle.size()) {
    out.append(name.substr(from, at - from));
  }
  out.append(name.substr(from));
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// "YYYYmmddTHHMMSS" as UTC: exactly 8 digits, 'T', 6 digits, a real calendar
// date and a time of day within 00:00:00..23:59:59.
std::optional<std::chrono::sys_seconds> parse_stamp(std::string_view piece) {
  if (piece.size() != 15 || piece[8] != 'T') return std::nullopt;
  if (!all_digits(piece.substr(0, 8)) || !all_digits(piece.substr(9, 6))) return std::nullopt;
  date::year_month_day day{date::year{number(piece.substr(0, 4))},
                           date::month{static_cast<unsigned>(number(piece.substr(4, 2)))},
                           date::day{static_cast<unsigned>(number(piece.substr(6, 2)))}};
  int hour = number(piece.substr(9, 2));
  int minute = number(piece.substr(11, 2));
  int second = number(piece.substr(13, 2));
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_seconds{date::sys_days{day}.time_since_epoch()} +
         std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
}

}  // namespace

std::optional<std::string> segment_spool_name(std::string_view camera_id,
                                              std::string_view segment_id) {
  return camera_spool_name(SpoolKind::Segments, camera_id, segment_id);
}

std::optional<std::string> frames_spool_name(std::string_view camera_id,
                                             std::string_view segment_id) {
  return camera_spool_name(SpoolKind::Frames, camera_id, segment_id);
}

std::string txns_spool_name(std::chrono::system_clock::time_point written_at) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(written_at);
  return std::string(prefix(SpoolKind::Txns)) + date::format("%Y%m%dT%H%M%S", seconds) + ".json.pending";
}

std::variant<SpoolName, ParkReason> parse_spool_name(const fs::path& path) {
  const std::string name = remove_pending(text::display(path.filename()));

  std::optional<SpoolKind> kind;
  for (SpoolKind k : spool_kinds) {
    if (std::string_view(name).starts_with(prefix(k))) {
      kind = k;
      break;
    }
  }
  if (!kind) return ParkReason::Unrecognised;

  // The first piece that looks like a stamp decides, parsed or not.
  std::optional<std::chrono::sys_seconds> recorded_at;
  std::string_view rest = name;
  while (true) {
    std::size_t cut = rest.find_first_of("._");
    std::string_view piece = rest.substr(0, cut);
    if (piece.size() == 15 && piece[8] == 'T') {
      recorded_at = parse_stamp(piece);
      if (!recorded_at) return ParkReason::NoTimestamp;
      break;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!recorded_at) return ParkReason::NoTimestamp;

  SpoolName out{*kind, *recorded_at, std::nullopt};
  if (auto marker = camera_end_marker(*kind)) {
    std::string_view after = std::string_view(name).substr(prefix(*kind).size());
    std::size_t end = after.find(*marker);
    if (end != std::string_view::npos) {
      std::string_view head = after.substr(0, end);
      std::size_t last = head.rfind('_');
      if (last != std::string_view::npos && last > 0) out.camera_id = std::string(head.substr(0, last));
    }
  }
  return out;
}

std::string recorded_at_text(std::chrono::sys_seconds recorded_at) {
  return date::format("%Y-%m-%dT%H:%M:%S+00:00", recorded_at);
}

fs::path with_state(const fs::path& path, SpoolState state) {
  fs::path out = path;
  out.replace_extension(state_extension(state));
  return out;
}

namespace {

std::string errno_text() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
}

std::optional<std::string> write_content(const fs::path& target, std::string_view content) {
  std::error_code ec;
  std::FILE* f = platform::open_stdio_file(target, "wb", ec);
  if (f == nullptr) return ec.message();
  bool ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = std::fflush(f) == 0 && ok;
  std::optional<std::string> failure;
  if (!ok) failure = errno_text();
  if (std::fclose(f) != 0 && !failure) failure = errno_text();
  return failure;
}

// The content must be on the device before the pending name points at it, or
// a power cut could leave an empty file that is then delivered as complete.
std::optional<std::string> sync_content(const fs::path& file) {
  std::error_code ec;
  std::FILE* f = platform::open_stdio_file(file, "rb", ec);
  if (f == nullptr) return ec.message();
  ec = platform::sync_file(f);
  std::fclose(f);
  return ec ? std::optional<std::string>(ec.message()) : std::nullopt;
}

// std::filesystem::copy_file reports a volume that fills up mid-copy as
// "Input/output error"; this keeps the system's own text.
std::optional<std::string> copy_content(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  std::FILE* in = platform::open_stdio_file(source, "rb", ec);
  if (in == nullptr) return ec.message();
  std::FILE* out = platform::open_stdio_file(target, "wb", ec);
  if (out == nullptr) {
    std::fclose(in);
    return ec.message();
  }
  std::optional<std::string> failure;
  std::vector<char> buffer(1 << 16);
  while (!failure) {
    errno = 0;
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n < buffer.size() && std::ferror(in)) failure = errno_text();
    errno = 0;
    if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n) failure = errno_text();
    if (n < buffer.size()) break;
  }
  std::fclose(in);
  errno = 0;
  if (std::fflush(out) != 0 && !failure) failure = errno_text();
  errno = 0;
  if (std::fclose(out) != 0 && !failure) failure = errno_text();
  return failure;
}

// The spool folder, made again when it is missing (whoever removed it), so
// that the file at hand and every later one find it. The failure names it.
std::optional<std::string> ensure_spool_folder(const fs::path& spool_dir) {
  std::error_code ec;
  fs::create_directories(spool_dir, ec);
  if (!ec) return std::nullopt;
  return "the spool folder " + text::display(spool_dir) + " cannot be created: " + ec.message();
}

// Whether `spooled` is the segment `source` itself: one file (a link), or a
// regular file with the same bytes (a copy). Unreadable counts as not.
bool is_that_segment(const fs::path& source, const fs::path& spooled) {
  std::error_code ec;
  auto theirs = platform::entry_info(spooled, ec);
  if (!theirs || theirs->kind != platform::EntryKind::Regular) return false;
  auto ours = platform::resolved_info(source, ec);
  if (!ours) return false;
  if (ours->device == theirs->device && ours->inode == theirs->inode) return true;
  if (ours->size != theirs->size) return false;
  auto a = platform::FileReader::open(source, ec);
  auto b = a ? platform::FileReader::open(spooled, ec) : nullptr;
  if (!b || a->size() != b->size()) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (std::uint64_t at = 0; at < a->size();) {
    const std::size_t n = a->read_at(at, x.data(), x.size(), ec);
    if (ec || n == 0 || b->read_at(at, y.data(), n, ec) != n || ec) return false;
    if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
    at += n;
  }
  return true;
}

}  // namespace

namespace {

// How many later seconds a taken stamp tries before the write fails: far
// more than a clock step can have named again in one folder.
constexpr int kFreeSecondTries = 3600;

enum class Placement { NextFreeSecond, Replace, Refuse };

bool name_taken(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !(ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found);  // unknown counts as taken
}

// Renames the finished temporary to its final name as `placement` says.
// `taken` is set when Refuse met an existing name.
std::optional<std::string> place(const fs::path& spool_dir, const fs::path& partial, std::string_view final_name,
                                 Placement placement, std::string& placed, bool& taken) {
  std::error_code ec;
  if (placement == Placement::Replace) {
    fs::rename(partial, spool_dir / final_name, ec);
    if (ec) return ec.message();
    placed = std::string(final_name);
    return std::nullopt;
  }
  std::string name(final_name);
  for (int tries = 0;; ++tries) {
    const fs::path target = spool_dir / name;
    // A delivered or parked file of that name is another export or archive:
    // the new one must not be mistaken for it, nor replace it once delivered.
    const bool delivered = placement == Placement::NextFreeSecond &&
                           (name_taken(with_state(target, SpoolState::Uploaded)) ||
                            name_taken(with_state(target, SpoolState::Rejected)));
    ec = delivered ? std::make_error_code(std::errc::file_exists) : platform::move_no_replace(partial, target);
    if (!ec) {
      placed = std::move(name);
      return std::nullopt;
    }
    if (ec != std::errc::file_exists) return ec.message();
    if (placement == Placement::Refuse) {
      taken = true;
      return std::nullopt;
    }
    auto later = next_second_name(name);
    if (!later || tries + 1 >= kFreeSecondTries) {
      return "no free name for " + std::string(final_name) + " in the spool folder";
    }
    name = std::move(*later);
  }
}

std::optional<std::string> write_placed(const fs::path& spool_dir, std::string_view final_name,
                                        const SpoolWriter& write, Placement placement, std::string* placed,
                                        bool* taken = nullptr) {
  if (auto failure = ensure_spool_folder(spool_dir)) return failure;
  fs::path partial = spool_dir / text::path_from_utf8(final_name);
  partial += partial_suffix;
  std::string name;
  bool refused = false;
  std::optional<std::string> failure = write(partial);
  if (!failure) failure = sync_content(partial);
  if (!failure) failure = place(spool_dir, partial, final_name, placement, name, refused);
  if (failure || refused) {
    std::error_code ignore;
    fs::remove(partial, ignore);
    if (taken) *taken = refused;
    return failure;
  }
  // Once renamed the file is in place; a failed folder sync undoes nothing.
  (void)platform::sync_folder(spool_dir);
  if (placed) *placed = std::move(name);
  return std::nullopt;
}

Placement placement_of(SpoolPlacement p) {
  return p == SpoolPlacement::Replace ? Placement::Replace : Placement::NextFreeSecond;
}

}  // namespace

std::optional<std::string> next_second_name(std::string_view name) {
  // The last piece that reads as a stamp: a camera id before it may look like one.
  std::optional<std::size_t> at;
  std::optional<std::chrono::sys_seconds> stamp;
  for (std::size_t from = 0; from <= name.size();) {
    std::size_t cut = name.find_first_of("._", from);
    const std::size_t end = cut == std::string_view::npos ? name.size() : cut;
    if (auto t = parse_stamp(name.substr(from, end - from))) {
      at = from;
      stamp = t;
    }
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  if (!at) return std::nullopt;
  std::string out(name);
  out.replace(*at, 15, date::format("%Y%m%dT%H%M%S", *stamp + std::chrono::seconds{1}));
  if (out.size() != name.size()) return std::nullopt;  // past year 9999
  return out;
}

std::optional<std::string> write_spool_file(const fs::path& spool_dir, std::string_view final_name,
                                            const SpoolWriter& write, SpoolPlacement placement,
                                            std::string* placed) {
  return write_placed(spool_dir, final_name, write, placement_of(placement), placed);
}

std::optional<std::string> write_spool_file(const fs::path& spool_dir, std::string_view final_name,
                                            std::string_view content, SpoolPlacement placement,
                                            std::string* placed) {
  return write_spool_file(
      spool_dir, final_name, [content](const fs::path& partial) { return write_content(partial, content); },
      placement, placed);
}

SpoolOutcome link_or_copy_into_spool(const fs::path& source, const fs::path& spool_dir,
                                     std::string_view final_name) {
  if (auto failure = ensure_spool_folder(spool_dir)) return {std::nullopt, std::move(*failure)};
  const fs::path target = spool_dir / text::path_from_utf8(final_name);
  std::error_code ec;
  if (fs::exists(fs::status(target, ec))) return {Spooled::AlreadyThere, {}};
  // Checked after the pending name, so a rename by the uploader in between is
  // seen under one of the two. A second pending link to a delivered file
  // would only be sent again; a delivered name on another file (a stem
  // recorded again after the clock stepped back, a restored spool) is no
  // proof, and the uploader's rename replaces it once this one is sent.
  for (SpoolState done : {SpoolState::Uploaded, SpoolState::Rejected}) {
    if (is_that_segment(source, with_state(target, done))) return {Spooled::Delivered, {}};
  }
  if (!platform::create_hard_link(source, target)) {
    (void)platform::sync_folder(spool_dir);
    return {Spooled::Linked, {}};
  }
  bool taken = false;
  auto failure = write_placed(
      spool_dir, final_name, [&source](const fs::path& partial) { return copy_content(source, partial); },
      Placement::Refuse, nullptr, &taken);
  if (failure) return {std::nullopt, std::move(*failure)};
  return {taken ? Spooled::AlreadyThere : Spooled::Copied, {}};
}

}  // namespace ombrix
