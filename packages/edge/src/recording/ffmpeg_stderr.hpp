#pragma once
// Handling of an ffmpeg child's error output: line splitting, password
// masking, the recorder's tail of recent lines and the noise suppression.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "recording/segment.hpp"

namespace ombrix {

// The most recent error-output lines of one ffmpeg child, oldest first.
// Shared by the recorder and that child's reader.
class StderrTail {
 public:
  static constexpr std::size_t kCapacity = 20;

  void push(std::string line);
  std::vector<std::string> lines() const;
  // Lines joined by " | ", or "<no stderr captured>" when there are none.
  std::string joined() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

using SharedStderrTail = std::shared_ptr<StderrTail>;

// Splits a byte stream into lines: LF ends a line, one CR right before it is
// dropped, a last unterminated line is delivered at the end. A line longer
// than kMaxLine keeps its first kMaxLine bytes; the rest up to LF is dropped.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  template <typename F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      auto lf = bytes.find('\n');
      append(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return;
      deliver(on_line);
      bytes.remove_prefix(lf + 1);
    }
  }

  template <typename F>
  void finish(F&& on_line) {
    if (!line_.empty() || overlong_) {
      std::string last = std::move(line_);
      line_.clear();
      overlong_ = false;
      on_line(std::string_view(last));
    }
  }

 private:
  void append(std::string_view part);
  template <typename F>
  void deliver(F& on_line) {
    std::string_view text(line_);
    if (!overlong_ && text.ends_with('\r')) text.remove_suffix(1);
    on_line(text);
    line_.clear();
    overlong_ = false;
  }

  std::string line_;
  bool overlong_ = false;
};

// The password of a URL's user information ("" when there is none).
std::string url_password(std::string_view url);

// Replaces every literal occurrence of `secret`, raw and percent-decoded, by
// "***"; a form shorter than `min_chars` characters is left alone.
std::string mask_secret(std::string text, std::string_view secret, std::size_t min_chars = 0);

// Per-child handling of one error-output line: mask, keep in the tail, log.
// URLs lose their password whatever its length; elsewhere the literal
// password is masked only from kMinMaskedPassword characters on, as a shorter
// one would blot out every digit or letter it matches.
class FfmpegStderrLog {
 public:
  static constexpr std::size_t kMinMaskedPassword = 4;

  FfmpegStderrLog(std::string camera_id, StreamKind stream, SharedStderrTail tail, std::string secret);

  void line(std::string_view raw);
  std::uint64_t noise_count() const { return noise_count_; }

 private:
  std::string camera_id_;
  StreamKind stream_;
  SharedStderrTail tail_;
  std::string secret_;
  std::uint64_t noise_count_ = 0;
};

}  // namespace ombrix
