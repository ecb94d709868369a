/*
 * Turns ffmpeg's stderr lines into log records. Each line is made valid UTF-8, has URL credentials
 * redacted and the camera password masked, is kept in a bounded tail, and is logged as a warning.
 * Lines matching a known noisy message are logged only once per thousand. LineSplitter caps the
 * length of a line being assembled, and StderrTail keeps the latest lines under a mutex for
 * callers such as error reports.
 */
#include "recording/ffmpeg_stderr.hpp"

#include <array>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"

namespace ombrix {

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";
constexpr std::array<std::string_view, 4> kNoise = {"Non-monotonic DTS", "changing to", "Past duration",
                                                    "buffer underflow"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two following characters, and when they are not both hex digits it is copied as
    // it is. Example: "p%40ss" decodes to "p@ss".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Characters, not bytes: a UTF-8 continuation byte does not count.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte not of the form 10xxxxxx, so "é" (two bytes) counts as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void replace_all(std::string& text, std::string_view needle, std::size_t min_chars) {
  // A secret shorter than min_chars characters is left unmasked.
  if (needle.empty() || char_count(needle) < min_chars) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), "***");
    // The search resumes after the inserted "***", so the replacement is never scanned again.
    pos += 3;
  }
}

}  // namespace

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  // The oldest line is dropped when the tail is full, so it never holds more than kCapacity lines.
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string StderrTail::joined() const {
  std::lock_guard lock(mutex_);
  // Gives a placeholder rather than an empty string when no line has been captured.
  if (lines_.empty()) return "<no stderr captured>";
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

// Caps a line at kMaxLine bytes: the part that fits is kept and the rest dropped. From then on
// overlong_ makes every later part be ignored.
void LineSplitter::append(std::string_view part) {
  if (overlong_) return;
  std::size_t room = kMaxLine - line_.size();
  if (part.size() > room) {
    line_.append(part.substr(0, room));
    overlong_ = true;
    return;
  }
  line_.append(part);
}

std::string url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // The user information ends at the last "@" (a password may hold a raw "/").
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

std::string mask_secret(std::string text, std::string_view secret, std::size_t min_chars) {
  if (secret.empty()) return text;
  replace_all(text, secret, min_chars);
  std::string decoded = percent_decode(secret);
  // The decoded form is masked too when it differs, so the password is hidden whether a line shows
  // it encoded or not.
  if (decoded != secret) replace_all(text, decoded, min_chars);
  return text;
}

FfmpegStderrLog::FfmpegStderrLog(std::string camera_id, StreamKind stream, SharedStderrTail tail,
                                 std::string secret)
    : camera_id_(std::move(camera_id)), stream_(stream), tail_(std::move(tail)), secret_(std::move(secret)) {}

void FfmpegStderrLog::line(std::string_view raw) {
  std::string valid = text::utf8_lossy(raw);
  // URL credentials are redacted first; then any remaining copy of the password, raw or decoded,
  // is masked.
  std::string line = mask_secret(redact_url(valid).str(), secret_, kMinMaskedPassword);
  // Every masked line enters the tail, noise included.
  tail_->push(line);
  bool noise = false;
  for (auto pattern : kNoise) {
    if (line.find(pattern) != std::string::npos) {
      noise = true;
      break;
    }
  }
  if (!noise) {
    log::warn(kTarget, "ffmpeg: " + line, {{"camera_id", camera_id_}, {"stream", stream_label(stream_)}});
    return;
  }
  ++noise_count_;
  // noise_count_ is shared by all noise patterns, so lines are logged at the 1st, 1001st, 2001st
  // and later such occurrences.
  if (noise_count_ % 1000 == 1) {
    log::warn(kTarget, "ffmpeg (repeating, suppressed): " + line,
              {{"camera_id", camera_id_}, {"stream", stream_label(stream_)}, {"occurrences", noise_count_}});
  }
}

}  // namespace ombrix
