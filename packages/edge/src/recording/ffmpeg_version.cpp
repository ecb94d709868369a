/*
 * Finds out what the ffmpeg on the search path is, so the recorders know which socket time-out
 * option to pass. It runs ffmpeg with "-version" and, only when that report cannot tell, with the
 * RTSP demuxer's help, both within one deadline. ask_ffmpeg starts one child, reads the pipe it
 * takes from it and kills the child's process group if the deadline comes first.
 * SharedFfmpegProbe::get lets one caller run probe_ffmpeg while later callers wait on wake
 * signals. The answer is kept under the mutex with a generation number and is asked again when
 * stale_reason finds it out of date.
 */
#include "recording/ffmpeg_version.hpp"

#include <array>
#include <cerrno>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "runtime/clock.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";
// More than any version report or option list; a program that talks on is cut off here.
constexpr std::size_t kMaxReport = 256 * 1024;
// libavformat's major of the 3.x line; each release line since adds one.
constexpr int kLavfOfThree = 57;

// Reads at most six digits, so the value never passes 999999 and fits an int; "58. 24" gives 58
// and leaves ". 24" in `s`. With no leading digit it returns none and leaves `s` unchanged.
std::optional<int> leading_number(std::string_view& s) {
  std::size_t n = 0;
  int value = 0;
  while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// Strips a CR and blanks at the end and blanks at the start, so CRLF reports and the indented
// lines of the help list still match the starts_with checks.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// An empty line in the middle is handed on as "", but a final line feed adds no empty line,
// because the loop stops once the text is used up.
template <typename Fn>
void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    fn(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The output (its first kMaxReport bytes), once the child has exited. `pipe`
// and `child` live in the caller's frame for the whole await.
boost::asio::awaitable<std::string> read_report(boost::asio::readable_pipe& pipe, platform::Child& child) {
  // Keeps reading after the cap so the child never blocks on a full pipe; any error, end of file
  // included, ends the loop.
  std::string report;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    // Clamps each append to what is left of kMaxReport: with 100 bytes left, a 4096-byte read adds
    // 100, and once full every read adds 0.
    report.append(buf.data(), std::min(n, kMaxReport - std::min(kMaxReport, report.size())));
    if (ec) break;
  }
  (void)co_await child.wait();
  co_return report;
}

// The version line, else the first line.
std::string reported_line(std::string_view report) {
  std::optional<std::string_view> first;
  std::optional<std::string_view> named;
  each_line(report, [&](std::string_view line) {
    if (!first) first = line;
    if (!named && line.starts_with("ffmpeg version ")) named = line;
  });
  // Falls back from the version line to the first line, and gives "" when the report has no lines.
  return std::string(named.value_or(first.value_or("")));
}

struct Asked {
  std::optional<std::string> output;  // none: not started (see error) or not done in time
  std::string error;
  bool started = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false, on inlined coroutine frames
// A spawn failure thrown as Error comes back as error text with started false. Started but with no
// output means the deadline came first.
boost::asio::awaitable<Asked> ask_ffmpeg(std::vector<std::string> args, std::vector<std::string> env,
                                         runtime::Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  Asked asked;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<platform::Child> child;
  try {
    platform::ChildSpec spec{"ffmpeg", std::move(args), std::move(env)};
    spec.stdout_on_pipe = true;
    child.emplace(platform::Child::spawn(ex, spec));
  } catch (const Error& e) {
    asked.error = ffmpeg_start_error(e);
    co_return asked;
  }
  asked.started = true;
  boost::asio::readable_pipe pipe = child->take_stderr();
  // Races the read against the deadline; the loser is cancelled, and index 0 means the report was
  // read first.
  auto done = co_await (read_report(pipe, *child) || runtime::sleep_until(deadline));
  if (done.index() != 0) {
    // Whatever it started goes with it: they would hold the pipe and run on.
    child->kill_group();
    co_return asked;  // releasing the child kills and reaps it
  }
  asked.output = std::move(std::get<0>(done));
  co_return asked;
}
#pragma GCC diagnostic pop

}  // namespace

std::optional<int> release_line(const FfmpegVersion& v) {
  // Prefers libavformat because git and static builds report it too: 58 gives 58 - 57 + 3 = 4, and
  // 59 gives 5.
  if (v.libavformat) return *v.libavformat - kLavfOfThree + 3;
  return v.named_major;
}

bool older_than_drivable(const FfmpegVersion& v) {
  auto line = release_line(v);
  // An unknown release line counts as not too old, so it draws no warning.
  return line && *line < kOldestFfmpegMajor;
}

std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view report) {
  constexpr std::string_view kPrefix = "ffmpeg version ";
  constexpr std::string_view kLavf = "libavformat";
  FfmpegVersion v;
  bool named = false;
  each_line(report, [&](std::string_view line) {
    if (!named && line.starts_with(kPrefix)) {
      named = true;
      line.remove_prefix(kPrefix.size());
      v.text = std::string(line.substr(0, line.find(' ')));
      std::string_view rest = v.text;
      if (rest.size() > 1 && rest[0] == 'n') rest.remove_prefix(1);  // a release tag: "n4.4"
      v.named_major = leading_number(rest);
    } else if (!v.libavformat && line.starts_with(kLavf)) {
      // "libavformat    58. 24.100 / 58. 24.100"
      std::string_view rest = trim_line(line.substr(kLavf.size()));
      v.libavformat = leading_number(rest);
    }
  });
  // Either line alone is enough; a version line with no number still yields a version holding only
  // its text.
  if (!named && !v.libavformat) return std::nullopt;
  return v;
}

std::optional<std::string> socket_timeout_option(const std::optional<FfmpegVersion>& v) {
  if (!v) return std::nullopt;
  auto line = release_line(*v);
  if (!line) return std::nullopt;
  return *line < 5 ? "-stimeout" : "-timeout";
}

std::optional<std::string> socket_timeout_from_rtsp_help(std::string_view help) {
  bool stimeout = false;
  bool timeout_is_socket = false;
  each_line(help, [&](std::string_view line) {
    if (line.starts_with("-stimeout ")) stimeout = true;
    if (line.starts_with("-timeout ") && line.find("socket") != std::string_view::npos) timeout_is_socket = true;
  });
  // A listed "-stimeout" wins even when "-timeout" also mentions a socket; with neither, none, and
  // chosen_socket_timeout falls back.
  if (stimeout) return "-stimeout";
  if (timeout_is_socket) return "-timeout";
  return std::nullopt;
}

std::string FfmpegProbe::chosen_socket_timeout() const {
  return socket_timeout.value_or(std::string(kFallbackSocketTimeout));
}

std::string ffmpeg_start_error(const Error& e) {
  // Absence is recognised by comparing the message with the system's text for ENOENT.
  if (e.message() == platform::os_error_text(ENOENT)) return "ffmpeg not found. Install ffmpeg to record video.";
  return "ffmpeg error: " + e.message();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false, on inlined coroutine frames
boost::asio::awaitable<FfmpegProbe> probe_ffmpeg(std::vector<std::string> env, std::chrono::milliseconds limit) {
  FfmpegProbe probe;
  // One deadline for both asks, so the help ask gets only the time the version ask left.
  const auto deadline = runtime::Clock::now() + limit;
  const std::string late = "ffmpeg did not answer within " + std::to_string(limit.count()) + " ms";
  std::vector<std::string> version_args{"-version"};
  Asked version = co_await ask_ffmpeg(std::move(version_args), env, deadline);
  probe.started = version.started;
  if (!version.output) {
    probe.error = version.started ? late : version.error;
    probe.timed_out = version.started;
    co_return probe;
  }
  const std::string& report = *version.output;
  probe.version = parse_ffmpeg_version(report);
  probe.reported = reported_line(report);
  probe.socket_timeout = socket_timeout_option(probe.version);
  // The help ask runs only when the version report could not tell the option.
  if (probe.socket_timeout) co_return probe;
  std::vector<std::string> help_args{"-hide_banner", "-h", "demuxer=rtsp"};
  Asked help = co_await ask_ffmpeg(std::move(help_args), std::move(env), deadline);
  // The version fields already parsed stay in the probe even when the help ask fails.
  if (!help.output) {
    probe.error = help.started ? late : help.error;
    probe.timed_out = help.started;
    co_return probe;
  }
  probe.socket_timeout = socket_timeout_from_rtsp_help(*help.output);
  co_return probe;
}

SharedFfmpegProbe::SharedFfmpegProbe(std::vector<std::string> env, std::chrono::milliseconds limit)
    : env_(std::move(env)), limit_(limit) {}

namespace {

bool same_outcome(const FfmpegProbe& a, const FfmpegProbe& b) {
  // Everything the log shows is compared except the generation; the version is compared only by
  // its text, so a repeat run with the same result logs nothing.
  auto text = [](const FfmpegProbe& p) { return p.version ? std::optional<std::string>(p.version->text) : std::nullopt; };
  return a.started == b.started && a.timed_out == b.timed_out && a.error == b.error &&
         a.socket_timeout == b.socket_timeout && a.reported == b.reported && text(a) == text(b);
}

}  // namespace

std::optional<FfmpegBinary> locate_ffmpeg(const std::vector<std::string>& env) {
  auto path = platform::find_program("ffmpeg", env);
  if (!path) return std::nullopt;
  std::error_code ec;
  FfmpegBinary b{*path, {}};
  // A path whose file information cannot be read is still returned, with a zero version.
  if (auto info = platform::resolved_info(text::path_from_utf8(*path), ec)) b.version = platform::version_of(*info);
  return b;
}

bool refused_its_options(std::string_view stderr_text, std::chrono::milliseconds ran_for) {
  // Past the window the messages do not count, since the child ran with its options accepted.
  if (ran_for > kRefusalWindow) return false;
  return stderr_text.find("Unrecognized option") != std::string_view::npos ||
         stderr_text.find("Unable to open RTSP for listening") != std::string_view::npos;
}

std::optional<std::string> SharedFfmpegProbe::stale_reason() {
  // The checks run in this order. An empty reason asks again but logs nothing, because get logs
  // only non-empty reasons. The last check looks up the search path each time a standing answer is
  // read.
  if (!answer_->started) return std::string();  // asked again without a word: its absence is logged once
  if (refused_) return *refused_;
  if (answer_->timed_out) return std::string("ffmpeg did not answer in time");
  if (locate_ffmpeg(env_) != binary_) return std::string("another ffmpeg on the search path");
  return std::nullopt;
}

void SharedFfmpegProbe::ask_again(std::uint64_t generation, std::string reason) {
  std::lock_guard lock(mutex_);
  // Only a report against the current generation counts, and only the first reason is kept; a
  // report about an older answer is dropped, since a newer probe has run since.
  if (answer_ && answer_->generation == generation && !refused_) refused_ = std::move(reason);
}

boost::asio::awaitable<FfmpegProbe> SharedFfmpegProbe::get() {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<std::string> reason;
  std::optional<FfmpegProbe> previous;
  for (;;) {
    std::shared_ptr<runtime::WakeSignal> wake;
    {
      std::lock_guard lock(mutex_);
      // With no probe running, the caller either returns the standing answer or becomes the
      // runner. The break leaves the loop after the lock's scope has ended.
      if (!running_) {
        if (answer_) {
          reason = stale_reason();
          if (!reason) co_return *answer_;
        }
        running_ = true;
        previous = answer_;
        binary_ = locate_ffmpeg(env_);
        break;
      }
      // The waiter joins waiters_ under the same lock the runner takes before it swaps the list
      // out, so its notify cannot be missed.
      wake = std::make_shared<runtime::WakeSignal>(ex);
      waiters_.push_back(wake);
    }
    co_await wake->wait();
    std::lock_guard lock(mutex_);
    // Without an answer, for example after a cancelled first run, the loop goes round again, and
    // the waiter may become the runner.
    if (answer_ && !running_) co_return *answer_;  // this ask's answer, whatever it says
  }
  if (reason && !reason->empty() && *reason != last_reason_) {
    log::info(kTarget, "Asking ffmpeg again what it is",
              {{"reason", *reason}, {"program", binary_ ? binary_->path : std::string("<none>")}});
  }
  std::optional<FfmpegProbe> probe;
  try {
    probe = co_await probe_ffmpeg(env_, limit_);
  } catch (...) {
    // Cancelled: the next ask runs it.
    std::vector<std::shared_ptr<runtime::WakeSignal>> waiters;
    {
      std::lock_guard lock(mutex_);
      // Clears running_ and wakes the waiters so one of them can run the probe, then rethrows the
      // cancellation.
      running_ = false;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->notify();
    throw;
  }
  std::vector<std::shared_ptr<runtime::WakeSignal>> waiters;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Generations count from 1; a refusal reported through ask_again must name this number.
    probe->generation = ++generation_;
    answer_ = *probe;
    // A refusal applied to the previous answer, so it is dropped.
    refused_.reset();
    // The same reason again (a time-out each time) is not said again; an answer ends the row.
    last_reason_ = probe->timed_out || !probe->started ? reason.value_or(std::string()) : std::string();
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->notify();
  // The first answer is always logged; later ones only when they differ from the one before.
  if (!previous || !same_outcome(*previous, *probe)) log_ffmpeg_probe(*probe);
  co_return *probe;
}
#pragma GCC diagnostic pop

void log_ffmpeg_probe(const FfmpegProbe& probe) {
  const std::string chosen = probe.chosen_socket_timeout();
  // When ffmpeg could not be started at all, that one warning is the only line logged.
  if (!probe.started) {
    log::warn(kTarget, "Could not run ffmpeg to ask what it is", {{"error", probe.error}});
    return;
  }
  if (probe.version) {
    log::info(kTarget, "Found ffmpeg",
              {{"version", probe.version->text.empty() ? std::string("<unnamed>") : probe.version->text},
               {"libavformat", probe.version->libavformat ? std::to_string(*probe.version->libavformat)
                                                          : std::string("<unknown>")}});
    if (older_than_drivable(*probe.version)) {
      log::warn(kTarget, "ffmpeg is older than the oldest version the recorder can drive",
                {{"version", probe.version->text}, {"oldest", std::string(kOldestFfmpegText)}});
    }
  }
  // A failed help ask and an unreadable option are separate warnings; both name the fallback
  // option that will be used.
  if (!probe.error.empty()) {
    log::warn(kTarget, "ffmpeg did not tell what it is; recording with the socket time-out option of current releases",
              {{"error", probe.error}, {"option", chosen}});
  } else if (!probe.socket_timeout) {
    log::warn(kTarget, "Could not tell which socket time-out option ffmpeg takes; using that of current releases",
              {{"reported", probe.reported}, {"option", chosen}});
  }
}

}  // namespace ombrix
