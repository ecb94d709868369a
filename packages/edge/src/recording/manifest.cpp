#include "recording/manifest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/digest.hpp"
#include "platform/file_info.hpp"
#include "platform/file_io.hpp"
#include "platform/file_reader.hpp"
#include "platform/open_path.hpp"
#include "recording/segment_scan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kTarget = "ombrix::manifest";
// The day file is read in pieces of this size.
constexpr std::size_t kTallyRead = 64 * 1024;
// Far above any line the writer makes (ids are bounded by file-name length);
// a longer line is taken for one that does not parse.
constexpr std::size_t kLongestEntry = 1024 * 1024;

std::error_code errno_code() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// One segment's lines: ids hold no NUL.
std::string segment_key(std::string_view camera_id, std::string_view stream, std::string_view segment_id) {
  std::string key;
  key.reserve(camera_id.size() + stream.size() + segment_id.size() + 2);
  key.append(camera_id).push_back('\0');
  key.append(stream).push_back('\0');
  key.append(segment_id);
  return key;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Length of the Unicode white space character at the front (or back) of `s`, 0 if none.
std::size_t white_space_prefix(std::string_view s) {
  static constexpr std::array<std::string_view, 19> kMulti = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (auto ws : kMulti) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto k = white_space_prefix(s)) s.remove_prefix(k);
  while (auto k = white_space_suffix(s)) s.remove_suffix(k);
  return s;
}

// Decimal digits with an optional leading "+", nothing else; none on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Through the platform layer, which on Windows shares the file for deletion
// (a C++ stream would hold it against a rename or removal while it reads); a
// FIFO is refused rather than waited on.
std::optional<std::string> read_whole(const fs::path& path) {
  std::string content;
  platform::ReadRefusal refusal = platform::ReadRefusal::None;
  if (platform::read_regular_file(path, content, content.max_size(), refusal) ||
      refusal != platform::ReadRefusal::None) {
    return std::nullopt;
  }
  return content;
}

// SAX handler for parse_manifest_line. The DOM parse would silently keep the
// last of two equal keys; a line with a duplicate key must not count.
class StrictEntryHandler {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t v) {
    if (v < 0) return scalar(Kind::Other);
    uint_ = static_cast<std::uint64_t>(v);
    return scalar(Kind::Unsigned);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    uint_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
  bool string(json::string_t& s) {
    text_ = &s;
    return scalar(Kind::String);
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    static constexpr std::array<std::string_view, 8> kKeys = {
        "seq", "camera_id", "stream", "segment_id", "start", "dur_ms", "bytes", "sha256"};
    field_ = -1;
    for (int i = 0; i < 8; ++i) {
      if (k == kKeys[static_cast<std::size_t>(i)]) field_ = i;
    }
    if (field_ >= 0) {
      unsigned bit = 1u << field_;
      if (seen_ & bit) return false;
      seen_ |= bit;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const { return complete_; }
  ManifestEntry& entry() { return entry_; }

 private:
  enum class Top { None, Object, Array };
  enum class Kind { Unsigned, String, Other };

  // The field the value at depth 1 fills: -1 for an unknown key.
  int current_field() {
    if (top_ == Top::Array) return index_ < 8 ? static_cast<int>(index_++) : 8;
    return field_;
  }

  bool scalar(Kind kind) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    int field = current_field();
    if (field < 0) return true;
    if (field >= 8) return false;
    bool wants_number = field == 0 || field == 5 || field == 6;
    if (wants_number) {
      if (kind != Kind::Unsigned) return false;
      (field == 0 ? entry_.seq : field == 5 ? entry_.dur_ms : entry_.bytes) = uint_;
      return true;
    }
    if (kind != Kind::String) return false;
    std::string* dest = field == 1   ? &entry_.camera_id
                        : field == 2 ? &entry_.stream
                        : field == 3 ? &entry_.segment_id
                        : field == 4 ? &entry_.start
                                     : &entry_.sha256;
    *dest = std::move(*text_);
    return true;
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      // A compound value fills no field; under an unknown key it is skipped.
      int field = current_field();
      if (field >= 0) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    complete_ = top_ == Top::Object ? seen_ == 0xFFu : index_ == 8;
    return complete_;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  int field_ = -1;
  unsigned seen_ = 0;
  std::size_t index_ = 0;
  std::uint64_t uint_ = 0;
  json::string_t* text_ = nullptr;
  bool complete_ = false;
  ManifestEntry entry_;
};

// Splits off the next line: up to a line feed (consumed), less one carriage return.
std::string_view next_line(std::string_view& text) {
  auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

void insert_sorted(std::vector<std::uint64_t>& seqs, std::uint64_t seq) {
  // Numbers arrive mostly in ascending order, so this is nearly always an append.
  seqs.insert(std::upper_bound(seqs.begin(), seqs.end(), seq), seq);
}

DayFigures figures_of_sorted(const std::vector<std::uint64_t>& seqs) {
  DayFigures f;
  f.segments_today = seqs.size();
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] > seqs[i - 1] && seqs[i] - seqs[i - 1] > 1) ++f.gaps_today;
  }
  return f;
}

}  // namespace

std::string stream_key(std::string_view camera_id, StreamKind stream) {
  return fmt::format("{}-{}", camera_id, stream_label(stream));
}

fs::path seq_file_path(const fs::path& manifest_dir, std::string_view camera_id, StreamKind stream) {
  return manifest_dir / text::path_from_utf8(".seq-" + stream_key(camera_id, stream));
}

fs::path manifest_file_path(const fs::path& manifest_dir, std::string_view day) {
  return manifest_dir / (std::string(day) + ".jsonl");
}

std::string manifest_start_text(sys_time<milliseconds> start) { return date::format("%FT%TZ", start); }

std::string manifest_day(sys_seconds start) { return date::format("%F", floor<days>(start)); }

std::optional<std::string> sha256_file(const fs::path& path, std::error_code& ec, std::uint64_t* bytes) {
  ec.clear();
  std::uint64_t read = 0;
  auto file = platform::FileReader::open(path, ec);
  if (!file) return std::nullopt;
  platform::Sha256 digest;
  if (!digest.usable()) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return std::nullopt;
  }
  // A huge file takes minutes: the runtime's stop must not wait for it.
  struct Stopped {};
  runtime::Runtime* rt = runtime::Runtime::current();
  std::shared_ptr<std::atomic<bool>> stopping = rt ? rt->stopping() : nullptr;
  try {
    ec = file->read_all_in_order([&](const unsigned char* data, std::size_t n) {
      if (stopping && stopping->load(std::memory_order_relaxed)) throw Stopped{};
      digest.update(std::span<const std::uint8_t>(data, n));
      read += n;
    });
  } catch (const Stopped&) {
    ec = std::make_error_code(std::errc::operation_canceled);
  }
  if (ec) return std::nullopt;
  auto md = digest.finish();
  if (!md) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md->size() * 2);
  for (std::uint8_t b : *md) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  if (bytes) *bytes = read;
  return hex;
}

std::optional<std::string> format_manifest_line(const ManifestEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["camera_id"] = e.camera_id;
  j["stream"] = e.stream;
  j["segment_id"] = e.segment_id;
  j["start"] = e.start;
  j["dur_ms"] = e.dur_ms;
  j["bytes"] = e.bytes;
  j["sha256"] = e.sha256;
  try {
    return j.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

std::optional<ManifestEntry> parse_manifest_line(std::string_view line) {
  StrictEntryHandler handler;
  bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &handler);
  if (!ok || !handler.complete()) return std::nullopt;
  return std::move(handler.entry());
}

std::optional<ManifestEntry> read_manifest_entry(std::string_view& text) {
  while (!text.empty()) {
    if (auto entry = parse_manifest_line(next_line(text))) return entry;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> seqs_for_stream(const std::vector<ManifestEntry>& entries, std::string_view camera_id,
                                           std::string_view stream) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) {
    if (e.camera_id == camera_id && e.stream == stream) out.push_back(e.seq);
  }
  return out;
}

DayFigures count_sequence(std::vector<std::uint64_t> seqs) {
  std::sort(seqs.begin(), seqs.end());
  return figures_of_sorted(seqs);
}

DayFigures recount_day_text(std::string_view text, std::string_view camera_id) {
  if (!valid_utf8(text)) return {};
  std::vector<ManifestEntry> entries;
  while (auto e = read_manifest_entry(text)) entries.push_back(std::move(*e));
  return count_sequence(seqs_for_stream(entries, camera_id, "sub"));
}

// Splits a stream into lines (at line feeds) held one at a time. A line
// longer than any entry is not held: it is only checked as UTF-8, in pieces
// cut at character boundaries. Each line is handed on as (text, held, valid).
class LongLineReader {
 public:
  template <typename Fn>
  void feed(std::string_view block, Fn&& on_line) {
    while (!block.empty()) {
      const auto lf = block.find('\n');
      add(block.substr(0, lf));
      if (lf == std::string_view::npos) return;
      block.remove_prefix(lf + 1);
      end_line(on_line);
      consumed_ += 1;
    }
  }
  // The unfinished last line, if any.
  template <typename Fn>
  void finish(Fn&& on_line) {
    if (line_bytes_ == 0) return;
    if (!held_) valid_ = valid_ && carry_.empty();  // a character cut off at the end
    on_line(std::string_view(line_), held_, held_ ? valid_utf8(line_) : valid_);
  }
  // Bytes of the complete lines seen, line feeds included.
  std::uint64_t consumed() const { return consumed_; }

 private:
  void add(std::string_view piece) {
    line_bytes_ += piece.size();
    if (held_ && line_.size() + piece.size() > kLongestEntry) {
      held_ = false;
      check(std::exchange(line_, std::string()));
    }
    if (held_) {
      line_.append(piece);
    } else {
      check(std::string(piece));
    }
  }
  void check(std::string piece) {
    std::string bytes = carry_ + piece;
    std::size_t cut = bytes.size();
    // Back over an unfinished character: at most three bytes after its lead byte.
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > k) cut = bytes.size() - k;
      break;
    }
    valid_ = valid_ && valid_utf8(std::string_view(bytes).substr(0, cut));
    carry_ = bytes.substr(cut);
  }
  template <typename Fn>
  void end_line(Fn& on_line) {
    if (!held_) valid_ = valid_ && carry_.empty();
    on_line(std::string_view(line_), held_, held_ ? valid_utf8(line_) : valid_);
    consumed_ += line_bytes_;
    line_.clear();
    line_bytes_ = 0;
    held_ = true;
    valid_ = true;
    carry_.clear();
  }

  std::string line_;
  std::uint64_t line_bytes_ = 0;
  bool held_ = true;
  bool valid_ = true;
  std::string carry_;
  std::uint64_t consumed_ = 0;
};

bool DayTally::holds(const fs::path& day_file, std::string_view camera_id, std::string_view stream,
                     std::string_view segment_id) {
  (void)recount(day_file, camera_id);
  auto it = files_.find(text::utf8_of(day_file));
  if (it == files_.end()) return false;
  const std::string key = segment_key(camera_id, stream, segment_id);
  return it->second.segments.contains(key) || it->second.tail_segment == key;
}

DayFigures DayTally::recount(const fs::path& day_file, std::string_view camera_id) {
  const std::string key = text::utf8_of(day_file);
  std::error_code ec;
  auto info = platform::resolved_info(day_file, ec);
  // Only a regular file is read: opening a FIFO would wait for its writer.
  if (!info || info->kind != platform::EntryKind::Regular) {
    files_.erase(key);
    return {};
  }
  auto in = platform::FileReader::open(day_file, ec);
  if (!in) {
    files_.erase(key);
    return {};
  }
  auto it = files_.find(key);
  if (it != files_.end() &&
      (it->second.device != info->device || it->second.inode != info->inode || info->size < it->second.parsed_to)) {
    files_.erase(it);
    it = files_.end();
  }
  if (it == files_.end()) {
    // Keep a few day files only: appends go to the newest day almost always.
    while (files_.size() >= 4) {
      auto oldest = std::min_element(files_.begin(), files_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      files_.erase(oldest);
    }
    it = files_.emplace(key, State{info->device, info->inode, 0, false, {}, {}, {}, 0}).first;
  }
  State& st = it->second;
  st.last_use = ++uses_;

  // Read as a stream: late in the day the file is tens of megabytes, and only
  // the line at hand is held. Complete lines join the state; a final line
  // without a line feed is read each time but kept out, since it may still grow.
  LongLineReader reader;
  bool tail_valid = true;
  std::optional<ManifestEntry> tail_entry;
  std::array<char, kTallyRead> buf;
  for (std::uint64_t at = st.parsed_to;;) {
    const auto n = in->read_at(at, buf.data(), buf.size(), ec);
    if (ec) break;
    at += n;
    reader.feed(std::string_view(buf.data(), n), [&](std::string_view text, bool held, bool valid) {
      if (!valid) st.invalid_utf8 = true;
      if (held) {
        auto e = parse_manifest_line(text.ends_with('\r') ? text.substr(0, text.size() - 1) : text);
        if (e && e->stream == "sub") insert_sorted(st.sub_seqs[e->camera_id], e->seq);
        if (e) st.segments.insert(segment_key(e->camera_id, e->stream, e->segment_id));
      }
    });
    if (n < buf.size()) break;
  }
  if (ec) {
    files_.erase(it);
    return {};
  }
  st.parsed_to += reader.consumed();
  reader.finish([&](std::string_view text, bool held, bool valid) {
    tail_valid = valid;
    if (held && valid) {
      auto line = text;
      tail_entry = parse_manifest_line(next_line(line));
    }
  });

  st.tail_segment = tail_entry ? segment_key(tail_entry->camera_id, tail_entry->stream, tail_entry->segment_id) : "";
  if (st.invalid_utf8 || !tail_valid) return {};
  auto found = st.sub_seqs.find(std::string(camera_id));
  std::vector<std::uint64_t> seqs = found != st.sub_seqs.end() ? found->second : std::vector<std::uint64_t>{};
  if (tail_entry && tail_entry->stream == "sub" && tail_entry->camera_id == camera_id) {
    insert_sorted(seqs, tail_entry->seq);
  }
  return figures_of_sorted(seqs);
}

std::error_code append_manifest_line(const fs::path& day_file, std::string_view line) {
  std::error_code ec;
  std::uint64_t before = 0;
  bool needs_lf = false;
  {
    auto info = platform::resolved_info(day_file, ec);
    if (info && info->kind == platform::EntryKind::Regular && info->size > 0) {
      before = info->size;
      char last = '\n';
      if (auto in = platform::FileReader::open(day_file, ec); in && in->read_at(before - 1, &last, 1, ec) == 1) {
        needs_lf = last != '\n';
      }
    }
    ec.clear();
  }
  std::string data;
  data.reserve(line.size() + 2);
  if (needs_lf) data.push_back('\n');
  data.append(line);
  data.push_back('\n');

  std::FILE* f = platform::open_stdio_file(day_file, "ab", ec);
  if (f == nullptr) return ec;
  // Unbuffered: the whole line goes out in one write.
  std::setvbuf(f, nullptr, _IONBF, 0);
  errno = 0;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (!ok) ec = errno_code();
  // Durable before the segment leaves the writer's queue: a power loss must not take the only record of it.
  if (ok) {
    if (auto sync_ec = platform::sync_file(f); sync_ec && sync_ec != std::errc::invalid_argument) {
      ok = false;
      ec = sync_ec;
    }
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    ec = errno_code();
  }
  if (!ok) {
    // Never leave a fragment for the next line to glue onto.
    std::error_code ignore;
    fs::resize_file(day_file, before, ignore);
  }
  return ec;
}

std::error_code create_manifest_dir(const fs::path& video_dir) {
  std::error_code ec;
  fs::create_directories(video_dir / "manifest", ec);
  return ec;
}

std::uint64_t ManifestWriter::next_seq(std::string_view camera_id, StreamKind stream) {
  std::string key = stream_key(camera_id, stream);
  fs::path file = seq_file_path(dir_, camera_id, stream);
  std::uint64_t last = 0;
  if (auto it = seqs_.find(key); it != seqs_.end()) {
    last = it->second;
  } else if (auto text = read_whole(file); text && valid_utf8(*text)) {
    last = parse_u64(trim_unicode(*text)).value_or(0);
  }
  // Saturate: reusing the largest number is better than wrapping to 0.
  std::uint64_t seq = last == UINT64_MAX ? last : last + 1;
  seqs_[key] = seq;
  (void)files::write_atomic(file, fmt::format("{}", seq));
  return seq;
}

namespace {

// The segment's bytes: through its queue entry, a second name of the same
// file that stays while the line is not written (retention may take the
// placed name meanwhile).
std::optional<ManifestWriter::Digest> digest_of(const FinishedSegment& segment) {
  std::error_code ec;
  fs::path source = uncertified_entry(segment);
  if (!platform::resolved_info(source, ec)) source = segment.path;
  ManifestWriter::Digest d;
  auto digest = sha256_file(source, ec, &d.bytes);
  if (!digest) {
    log::warn(kTarget, "Could not hash segment; its line waits until it can be hashed",
              {{"camera_id", segment.camera_id},
               {"stream", std::string(stream_label(segment.stream))},
               {"segment_id", segment.segment_id},
               {"file", text::display(segment.path)},
               {"error", ec.message()}});
    return std::nullopt;
  }
  d.sha256 = std::move(*digest);
  return d;
}

// The segment's line is written: it leaves the durable queue.
void certified(const FinishedSegment& segment) {
  std::error_code ec;
  fs::remove(uncertified_entry(segment), ec);
}

}  // namespace

fs::path ManifestWriter::day_file(const FinishedSegment& segment) const {
  return manifest_file_path(dir_, manifest_day(segment.start));
}

bool ManifestWriter::has_line(const FinishedSegment& segment) {
  if (!tally_.holds(day_file(segment), segment.camera_id, stream_label(segment.stream), segment.segment_id)) {
    return false;
  }
  certified(segment);  // a stop between the line and the queue's entry: no second line
  log::debug(kTarget, "Segment has its manifest line already",
             {{"camera_id", segment.camera_id}, {"segment_id", segment.segment_id}});
  return true;
}

std::optional<ManifestEntry> ManifestWriter::record(const FinishedSegment& segment, HealthCell& health) {
  if (has_line(segment)) return std::nullopt;
  auto digest = digest_of(segment);
  if (!digest) return std::nullopt;
  return record(segment, *digest, health);
}

bool ManifestWriter::folder_ready() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    if (!std::exchange(folder_failed_, true)) {
      log::error(kTarget, "Manifest folder cannot be created; its lines wait until it can",
                 {{"dir", text::utf8_of(dir_)}, {"error", ec.message()}});
    }
    return false;
  }
  if (std::exchange(folder_failed_, false)) {
    log::info(kTarget, "Manifest folder usable again", {{"dir", text::utf8_of(dir_)}, {"waiting", waiting_.size()}});
  }
  if (!std::exchange(swept_, true)) remove_seq_leftovers(dir_);
  return true;
}

void ManifestWriter::lose(const Waiting& w, std::string_view why) {
  log::error(kTarget, "Manifest line not written yet; the segment waits in its queue for the next start",
             {{"camera_id", w.segment.camera_id},
              {"stream", std::string(stream_label(w.segment.stream))},
              {"segment_id", w.segment.segment_id},
              {"error", std::string(why)}});
}

void ManifestWriter::take(const FinishedSegment& segment, HealthCell& health) {
  if (!folder_failed_ && has_line(segment)) return;
  // Hashed now, whenever its line is written; a hash that failed or was cut
  // short writes no line, and the segment stays in its durable queue.
  auto digest = digest_of(segment);
  if (!digest) return;
  waiting_.push_back(Waiting{segment, std::move(*digest)});
  if (waiting_.size() > kMaxWaiting) {
    lose(waiting_.front(), "the manifest folder cannot be created and too many lines wait for it");
    waiting_.pop_front();
  }
  flush(health);
}

void ManifestWriter::flush(HealthCell& health) {
  if (waiting_.empty() && !folder_failed_ && swept_) return;
  if (!folder_ready()) return;
  while (!waiting_.empty()) {
    if (!has_line(waiting_.front().segment)) (void)record(waiting_.front().segment, waiting_.front().digest, health);
    waiting_.pop_front();
  }
}

void ManifestWriter::abandon() {
  for (const auto& w : waiting_) lose(w, "the manifest folder cannot be created");
  waiting_.clear();
}

std::optional<ManifestEntry> ManifestWriter::record(const FinishedSegment& segment, const Digest& digest,
                                                    HealthCell& health) {
  // Something else under the day file's name (a FIFO would hold the writer,
  // and with it the agent's stop, until someone reads it): no number is
  // used, and the segment waits in its queue until the file is one again.
  {
    std::error_code ec;
    auto info = platform::entry_info(day_file(segment), ec);
    if (info && info->kind != platform::EntryKind::Regular) {
      if (!std::exchange(day_file_refused_, true)) {
        log::error(kTarget, "Manifest day file is not a regular file; its lines wait until it is",
                   {{"path", day_file(segment).string()}});
      }
      return std::nullopt;
    }
    day_file_refused_ = false;
  }
  ManifestEntry entry;
  entry.seq = next_seq(segment.camera_id, segment.stream);
  entry.camera_id = segment.camera_id;
  entry.stream = std::string(stream_label(segment.stream));
  entry.segment_id = segment.segment_id;
  entry.start = manifest_start_text(segment.start);
  entry.dur_ms = segment.dur_ms;
  entry.bytes = digest.bytes;
  entry.sha256 = digest.sha256;

  fs::path day = day_file(segment);
  auto line = format_manifest_line(entry);
  std::error_code append_ec =
      line ? append_manifest_line(day, *line) : std::make_error_code(std::errc::illegal_byte_sequence);
  if (append_ec) {
    log::error(kTarget, "Failed to append manifest entry",
               {{"camera_id", entry.camera_id},
                {"stream", entry.stream},
                {"segment_id", entry.segment_id},
                {"seq", entry.seq},
                {"error", append_ec.message()}});
    return std::nullopt;
  }
  certified(segment);

  DayFigures figures = tally_.recount(day, segment.camera_id);
  health.write([&](HealthState& h) {
    auto& status = camera_status_entry(h.cameras, segment.camera_id);
    status.segments_today = figures.segments_today;
    status.gaps_today = figures.gaps_today;
  });
  log::debug(kTarget, "Manifest entry appended",
             {{"seq", entry.seq}, {"camera_id", entry.camera_id}, {"stream", entry.stream}});
  return entry;
}

std::vector<FinishedSegment> uncertified_segments(const fs::path& video_dir, std::uint32_t segment_seconds) {
  std::vector<FinishedSegment> out;
  std::error_code ec;
  for (fs::directory_iterator it(video_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string camera_id = it->path().filename().string();
    for (StreamKind stream : {StreamKind::Main, StreamKind::Sub}) {
      const fs::path segment_dir = it->path() / std::string(stream_label(stream));
      std::error_code queue_ec;
      auto queued = queued_segments(SegmentFolder{segment_dir, camera_id, stream, segment_seconds},
                                    uncertified_dir(segment_dir), queue_ec);
      if (queue_ec) {
        log::warn(kTarget, "Certification queue cannot be read; trying again later",
                  {{"dir", uncertified_dir(segment_dir).string()}, {"error", queue_ec.message()}});
      }
      for (auto& seg : queued) out.push_back(std::move(seg));
    }
  }
  return out;
}

void remove_seq_leftovers(const fs::path& manifest_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(manifest_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::utf8_of(it->path().filename());
    // write_atomic's temporary of ".seq-<stream>": "." + name + ".tmp" + suffix.
    if (!name.starts_with("..seq-") || name.find(".tmp", 6) == std::string::npos) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) {
      log::info(kTarget, "Removed a leftover sequence file", {{"path", text::utf8_of(it->path())}});
    } else if (rm_ec) {
      log::warn(kTarget, "Could not remove a leftover sequence file",
                {{"path", text::utf8_of(it->path())}, {"error", rm_ec.message()}});
    }
  }
}

// g++ 12 warns falsely (-Wmismatched-new-delete) on this coroutine's frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> run_manifest_writer(fs::path video_dir, runtime::Receiver<FinishedSegment> rx,
                                                 SharedHealth health, std::chrono::milliseconds folder_retry,
                                                 std::uint32_t segment_seconds, std::chrono::milliseconds relisting) {
  // Shared with the blocking pool: a step that outlives an abort still owns it.
  // Its steps run there one at a time, each awaited, so this strand reads it between them.
  auto writer = std::make_shared<ManifestWriter>(video_dir / "manifest");
  log::info(kTarget, "Starting manifest writer", {{"dir", text::utf8_of(video_dir)}});
  // Off the workers: the folder may be large. A named job, not a temporary:
  // g++ 12 mishandles non-trivial temporaries in a co_await expression.
  auto prepare = [writer, health] { writer->flush(*health); };
  co_await runtime::run_blocking(std::move(prepare));
  // What the queues hold: notices a stop or a full queue lost, found again.
  auto relist = [writer, health, video_dir, segment_seconds] {
    runtime::Runtime* rt = runtime::Runtime::current();
    std::shared_ptr<std::atomic<bool>> stopping = rt ? rt->stopping() : nullptr;
    for (const auto& seg : uncertified_segments(video_dir, segment_seconds)) {
      if (stopping && stopping->load()) break;
      writer->take(seg, *health);
    }
  };
  co_await runtime::run_blocking(relist);
  auto relisted_at = runtime::Clock::now();
  for (;;) {
    std::optional<FinishedSegment> segment;
    if (writer->waiting() == 0) {
      // Idle: looked at every tenth of a second, and every `relisting` the
      // queues are listed for what no notice brought.
      segment = rx.try_recv();
      if (!segment) {
        if (rx.ended()) break;
        if (runtime::Clock::now() - relisted_at >= relisting) {
          co_await runtime::run_blocking(relist);
          relisted_at = runtime::Clock::now();
        } else {
          co_await runtime::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
    } else {
      // Lines wait for the folder: the queue is still taken, never left to fill.
      segment = rx.try_recv();
      if (!segment) {
        if (rx.ended()) break;
        // A stop ends the queue: seen within a tenth of a second, inside the
        // stop's grace, so that the lines it leaves unwritten are still reported.
        const auto retry_at = runtime::Clock::now() + folder_retry;
        while (!rx.ended() && runtime::Clock::now() < retry_at) {
          co_await runtime::sleep_for(
              std::min<runtime::Clock::duration>(std::chrono::milliseconds(100), retry_at - runtime::Clock::now()));
        }
        auto retry = [writer, health] { writer->flush(*health); };
        co_await runtime::run_blocking(std::move(retry));
        continue;
      }
    }
    auto job = [writer, health, seg = std::move(*segment)] { writer->take(seg, *health); };
    co_await runtime::run_blocking(std::move(job));
  }
  auto last = [writer, health] {
    writer->flush(*health);
    writer->abandon();
  };
  co_await runtime::run_blocking(std::move(last));
  log::info(kTarget, "Manifest writer stopped");
}
#pragma GCC diagnostic pop

}  // namespace ombrix
