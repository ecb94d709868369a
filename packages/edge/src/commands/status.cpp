#include "commands/status.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/out.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "evidence/health.hpp"
#include "evidence/pending_index.hpp"

namespace ombrix::commands {

std::string status_text(const Config& config, const HealthState& health) {
  // Texts from the file may hold escape sequences: printed in console-safe form.
  const auto safe = [](std::string_view t) { return text::console_safe(t); };
  std::string t = "Ombrix Edge Agent Status\n" + std::string(45, '=') + "\n";
  if (config.device_id) t += "Device ID:   " + safe(*config.device_id) + "\n";
  if (config.site_id) t += "Site ID:     " + safe(*config.site_id) + "\n";
  if (config.terminal_id) t += "Terminal ID: " + safe(*config.terminal_id) + "\n";
  t += fmt::format("Cameras:     {}\n", config.cameras.size());
  // A cloud URL may carry credentials in its user information or a key in its query.
  t += "Cloud URL:   " + safe(redact_url_and_query(config.cloud_url).view()) + "\n";
  t += "Video Dir:   " + safe(text::display(config.storage.video_dir)) + "\n";
  t += "Spool Dir:   " + safe(text::display(config.storage.spool_dir)) + "\n";
  t += fmt::format("Retention:   {} days\n", config.storage.retention_days);
  t += "\nCameras:\n";
  for (const auto& cam : config.cameras) {
    t += fmt::format("  [{}] {} ({})\n", safe(cam.id), safe(cam.label),
                     cam.position ? safe(*cam.position) : "unknown");
    auto sub = sub_stream_url(cam);
    auto main = main_stream_url(cam);
    t += "      sub:  " + (sub ? safe(redact_url(*sub).view()) : std::string("(none)")) + "\n";
    t += "      main: " + (main ? safe(redact_url(*main).view()) : std::string("(none \u2014 no local HD evidence buffer)")) +
         "\n";
  }
  t += "\nHealth:\n";
  // Not measured (the folder is not there yet, or the volume gives no figure): as doctor says.
  t += std::isfinite(health.disk_free_pct) ? fmt::format("  Disk Free:   {:.1f}%\n", health.disk_free_pct)
                                           : std::string("  Disk Free:   unknown\n");
  t += fmt::format("  Spool Items: {}\n", health.spool_pending);
  t += fmt::format("  Oldest Spool: {}s\n", health.spool_oldest_age_s);
  return t;
}

void show_status(const std::filesystem::path& path) {
  Config config = load_config(path);
  // Measured now: free share of the video volume (unknown when it cannot be
  // measured), pending spool files from one listing.
  HealthState health = new_health_state();
  health.disk_free_pct = std::numeric_limits<double>::quiet_NaN();
  if (auto space = disk_space(config.storage.video_dir); space && space->total != 0) {
    health.disk_free_pct = static_cast<double>(space->available) / static_cast<double>(space->total) * 100.0;
  }
  // A spool that cannot be listed has unknown figures: an error, never 0.
  std::error_code ec;
  PendingSummary pending = summarize_pending(config.storage.spool_dir, ec);
  if (ec) throw Error("Cannot list the spool folder " + text::display(config.storage.spool_dir), {ec.message()});
  SpoolBacklog backlog = spool_backlog(pending, std::chrono::system_clock::now());
  health.spool_pending = backlog.count;
  health.spool_oldest_age_s = backlog.oldest_age_s;
  out::write(status_text(config, health));
}

awaitable<void> show_status(cli::Status options) {
  show_status(options.config);
  co_return;
}

}  // namespace ombrix::commands
