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
#include "platform/process.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";
// More than any version report; a program that talks on is cut off here.
constexpr std::size_t kMaxReport = 64 * 1024;

std::optional<int> leading_number(std::string_view& s) {
  std::size_t n = 0;
  int value = 0;
  while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// The report (its first kMaxReport bytes), once the child has exited. `pipe`
// and `child` live in the caller's frame for the whole await.
boost::asio::awaitable<std::string> read_report(boost::asio::readable_pipe& pipe, platform::Child& child) {
  std::string report;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    report.append(buf.data(), std::min(n, kMaxReport - std::min(kMaxReport, report.size())));
    if (ec) break;
  }
  (void)co_await child.wait();
  co_return report;
}

}  // namespace

bool older_than_drivable(const FfmpegVersion& v) { return v.major < kOldestFfmpegMajor; }

std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view report) {
  constexpr std::string_view kPrefix = "ffmpeg version ";
  std::string_view line = report.substr(0, report.find('\n'));
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  FfmpegVersion v;
  v.text = std::string(line.substr(0, line.find(' ')));
  std::string_view rest = v.text;
  if (rest.size() > 1 && rest[0] == 'n') rest.remove_prefix(1);  // a release tag: "n4.4"
  auto major = leading_number(rest);
  if (!major) return std::nullopt;
  v.major = *major;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    v.minor = leading_number(rest).value_or(0);
  }
  return v;
}

std::string_view socket_timeout_option(const std::optional<FfmpegVersion>& v) {
  return v && v->major < 5 ? "-stimeout" : "-timeout";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false, on inlined coroutine frames
std::string ffmpeg_start_error(const Error& e) {
  if (e.message() == platform::os_error_text(ENOENT)) return "ffmpeg not found. Install ffmpeg to record video.";
  return "ffmpeg error: " + e.message();
}

boost::asio::awaitable<FfmpegProbe> probe_ffmpeg(std::vector<std::string> env, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  FfmpegProbe probe;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<platform::Child> child;
  try {
    platform::ChildSpec spec{"ffmpeg", {"-version"}, std::move(env)};
    spec.stdout_on_pipe = true;
    child.emplace(platform::Child::spawn(ex, spec));
  } catch (const Error& e) {
    probe.error = ffmpeg_start_error(e);
    co_return probe;
  }
  boost::asio::readable_pipe pipe = child->take_stderr();
  auto done = co_await (read_report(pipe, *child) || runtime::sleep_for(limit));
  if (done.index() != 0) {
    probe.error = "ffmpeg -version did not end within " + std::to_string(limit.count()) + " ms";
    co_return probe;  // releasing the child kills it
  }
  const std::string& report = std::get<0>(done);
  probe.reported = report.substr(0, report.find('\n'));
  if (!probe.reported.empty() && probe.reported.back() == '\r') probe.reported.pop_back();
  probe.version = parse_ffmpeg_version(probe.reported);
  co_return probe;
}
#pragma GCC diagnostic pop

void log_ffmpeg_probe(const FfmpegProbe& probe) {
  if (!probe.error.empty()) return;  // every start of a recorder says so
  if (!probe.version) {
    log::warn(kTarget, "Could not read ffmpeg's version; taking it for 5.0 or newer",
              {{"reported", probe.reported}});
    return;
  }
  log::info(kTarget, "Found ffmpeg", {{"version", probe.version->text}});
  if (older_than_drivable(*probe.version)) {
    log::warn(kTarget, "ffmpeg is older than the oldest version the recorder can drive",
              {{"version", probe.version->text}, {"oldest", std::string(kOldestFfmpegText)}});
  }
}

}  // namespace ombrix
