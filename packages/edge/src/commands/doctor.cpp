// `doctor`: preflight checks of a configuration and the machine.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/out.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "cloud/http.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "config/stream_url.hpp"
#include "platform/process.hpp"
#include "recording/disk.hpp"
#include "recording/ffmpeg_version.hpp"
#include "recording/recorder_policy.hpp"

namespace ombrix::commands {

namespace {

struct Findings {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

void print_entries(const char* title, const std::vector<std::string>& entries) {
  out::line(title);
  for (const auto& e : entries) out::line("  - " + e);
}

void check_stream(const CameraConfig& cam, bool sub, Findings& f) {
  const char* which = sub ? "sub" : "main";
  const std::string id = text::console_safe(cam.id);
  out::write(fmt::format("  Camera '{}' {}-stream URL... ", id, which));
  const auto url = sub ? sub_stream_url(cam) : main_stream_url(cam);
  if (!url) {
    if (sub) {
      out::line("FAIL");
      f.errors.push_back(fmt::format("Camera '{}' has no sub-stream URL; nothing will be uploaded or analysed", id));
    } else {
      out::line("none (no local HD evidence buffer)");
    }
  } else if (looks_like_stream_url(*url)) {
    out::line("ok");
  } else {
    out::line("WARN");
    f.warnings.push_back(fmt::format("Camera '{}' has an unusual {}-stream URL", id, which));
  }
}

void check_folder(const char* label, const std::filesystem::path& path) {
  out::write(label);
  std::error_code ec;
  // Anything at the path counts, a file included.
  if (std::filesystem::exists(path, ec)) {
    out::line("ok (" + text::console_safe(text::display(path)) + ")");
  } else {
    out::line("missing (will create on first run)");
  }
}

// What the recorders' command line is built for: the socket time-out option
// the build takes, which only what the build is can tell; below the oldest
// line they drive, recording would fail on options ffmpeg does not know.
awaitable<void> check_ffmpeg(Findings& f) {
  out::write("ffmpeg version... ");
  const FfmpegProbe probe = co_await probe_ffmpeg(ffmpeg_environment(platform::current_environment()));
  std::string v;
  if (probe.version) {
    v = probe.version->text.empty() ? "unnamed build" : probe.version->text;
    if (!probe.version->named_major && probe.version->libavformat) {
      v += ", libavformat " + std::to_string(*probe.version->libavformat);
    }
    v = text::console_safe(v);
  }
  if (!probe.error.empty()) {
    // Started but silent until the limit: a hung build, not a missing one.
    out::line(probe.started ? "FAIL (timed out)" : "FAIL");
    f.errors.push_back(text::console_safe(probe.error));
  } else if (probe.version && older_than_drivable(*probe.version)) {
    out::line("FAIL (" + v + ")");
    f.errors.push_back(fmt::format("ffmpeg {} is too old: recording needs ffmpeg {} or newer", v, kOldestFfmpegText));
  } else if (!probe.socket_timeout) {
    out::line("FAIL (cannot tell which socket time-out option it takes)");
    f.errors.push_back(fmt::format(
        "ffmpeg does not tell what it is ({}); recording would use {}, which ffmpeg before 5.0 takes for a listen "
        "time-out",
        probe.reported.empty() ? std::string("ffmpeg -version printed nothing") : text::console_safe(probe.reported),
        kFallbackSocketTimeout));
  } else {
    out::line(fmt::format("ok ({}; recording uses {})", v.empty() ? "unnamed build" : v, *probe.socket_timeout));
  }
}

awaitable<void> check_cloud(std::string url, Findings& f) {
  out::write("Cloud URL reachable... ");
  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = std::move(url);  // exactly as configured, no headers of our own
  req.max_redirects = 10;
  // The check must not hang the command on a server that never answers.
  req.timeout = std::chrono::seconds(30);
  HttpClient client;
  HttpResult r = co_await async_perform(client, std::move(req));
  if (!r.ok()) {
    out::line("FAIL");
    f.errors.push_back("Cloud unreachable: " + text::console_safe(redact_url(r.error().text).view()));
  } else if (r.response().is_success()) {
    out::line("ok");
  } else {
    const std::string status = http_status_text(r.response().status);
    out::line("WARN (HTTP " + status + ")");
    f.warnings.push_back("Cloud returned HTTP " + status);
  }
}

}  // namespace

// g++ 12 warns falsely (-Wmismatched-new-delete) on the inlined coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> run_doctor(cli::Doctor options) {
  out::line("Ombrix Edge Doctor");
  out::line(std::string(45, '='));

  out::write("Config file... ");
  Config config;
  try {
    config = read_config_file(options.config);
  } catch (const ConfigError& e) {
    out::line("FAIL");
    out::line();
    print_entries("Errors:", {text::console_safe_lines(std::string("Config load error: ") + e.what())});
    out::line();
    out::line("Fatal: cannot continue without a parseable config.");
    throw ExitRequest{1};
  }
  out::line("ok");
  Findings f;

  out::write("Cameras configured... ");
  if (config.cameras.empty()) {
    out::line("FAIL");
    f.errors.push_back("No cameras configured");
  } else {
    out::line(fmt::format("ok ({})", config.cameras.size()));
    // The rule run adds to the camera checks below, with run's text.
    out::write("Camera ids... ");
    const std::vector<std::string> faults = camera_id_faults(config);
    out::line(faults.empty() ? "ok" : "FAIL");
    for (const auto& fault : faults) {
      f.errors.push_back(text::console_safe(ConfigError(ConfigError::ValidationError{fault}).what()));
    }
  }
  for (const auto& cam : config.cameras) {
    check_stream(cam, true, f);
    check_stream(cam, false, f);
  }

  out::write("  Video disk free space... ");
  const double min = config.storage.min_free_gb;
  if (auto free = free_space_gb(config.storage.video_dir); !free) {
    out::line("unknown");
  } else if (*free >= min) {
    out::line(fmt::format("ok ({:.1f} GB)", *free));
  } else {
    out::line(fmt::format("WARN ({:.1f} GB, below min_free_gb of {:.1f})", *free, min));
    f.warnings.push_back(
        fmt::format("Only {:.1f} GB free on the video disk; recording stops below {:.1f} GB", *free, min));
  }

  check_folder("Video directory... ", config.storage.video_dir);
  check_folder("Spool directory... ", config.storage.spool_dir);
  co_await check_ffmpeg(f);
  co_await check_cloud(config.cloud_url, f);

  out::write("Device identity... ");
  if (!config.device_id || !config.site_id) {
    out::line("not enrolled");
    f.warnings.push_back("Device not enrolled. Run 'ombrix enroll --code <code>' to enroll.");
  } else {
    out::line("ok");
  }

  out::line();
  if (!f.warnings.empty()) print_entries("Warnings:", f.warnings);
  if (!f.errors.empty()) {
    print_entries("Errors:", f.errors);
    throw ExitRequest{1};
  }
  if (f.warnings.empty()) out::line("All checks passed!");
}

#pragma GCC diagnostic pop

}  // namespace ombrix::commands
