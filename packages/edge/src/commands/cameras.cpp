/*
 * Implements the camera subcommands: listing the configured cameras as a fixed-width table, adding
 * one with a given or generated id, and removing one by id. The add and remove paths take
 * ConfigEditLock before reading the config file and hold it until they return, so the read, change
 * and save_config run under the lock; listing reads without it. Texts from the file are passed
 * through console_safe before printing, and stream URLs go through redact_url first. The awaitable
 * overloads only forward their CLI options to the plain functions.
 */
#include "commands/cameras.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/out.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "discovery/util.hpp"

namespace ombrix::commands {

namespace {

// Texts from the file may hold escape sequences: every one is printed in its
// console-safe form, and widths are counted on that form.
std::string row(std::string_view id, std::string_view label, std::string_view sub, std::string_view main,
                std::string_view position) {
  // The MAIN cell is padded as given, without console_safe; callers pass only the header or
  // "yes"/"no".
  return fmt::format("{} {} {} {} {}\n", text::pad_right(text::console_safe(id), 18),
                     text::pad_right(text::console_safe(label), 18), text::pad_right(text::console_safe(sub), 40),
                     text::pad_right(main, 6), text::console_safe(position));
}

// Redacts before making console-safe, so the redaction works on the URL as written; an absent URL
// yields `none` unchanged.
std::string redacted_or(std::optional<std::string_view> url, std::string_view none) {
  return url ? text::console_safe(redact_url(*url).view()) : std::string(none);
}

}  // namespace

std::string generate_camera_id() {
  // The first 32 bits of a v4 UUID are all random: its first eight hex digits.
  return "cam_" + discovery::uuid_v4().text().substr(0, 8);
}

void list_cameras(const std::filesystem::path& config_path) {
  Config config = read_config_file(config_path);
  if (config.cameras.empty()) {
    out::line("No cameras configured.");
    return;
  }
  std::string text = fmt::format("Configured cameras ({}):\n", config.cameras.size());
  text += row("ID", "Label", "SUB-STREAM URL", "MAIN", "Position");
  text += std::string(100, '-') + "\n";
  for (const auto& cam : config.cameras) {
    text += row(cam.id, cam.label, redacted_or(sub_stream_url(cam), "(none)"), main_stream_url(cam) ? "yes" : "no",
                cam.position ? std::string_view(*cam.position) : "-");
  }
  out::write(text);
}

void add_camera(const std::filesystem::path& config_path, std::string label, std::string url,
                std::optional<std::string> main_url, std::optional<std::string> position,
                std::optional<std::string> id) {
  ConfigEditLock lock(config_path);
  Config config = read_config_file(config_path);
  // The duplicate check runs before camera_id_problem, so an id that is both taken and malformed
  // reports the duplicate.
  std::string camera_id = id ? std::move(*id) : generate_camera_id();
  for (const auto& cam : config.cameras) {
    if (cam.id == camera_id) throw Error(fmt::format("Camera ID '{}' already exists", camera_id));
  }
  // The id names the camera's folders and files.
  if (auto problem = camera_id_problem(camera_id)) throw Error(*problem);

  CameraConfig camera;
  camera.id = camera_id;
  camera.label = std::move(label);
  camera.rtsp_url_main = std::move(main_url);
  camera.rtsp_url_sub = std::move(url);
  camera.position = std::move(position);
  config.cameras.push_back(std::move(camera));
  // Saved before the confirmation is built; `added` is the vector's last element, which is the
  // camera just pushed.
  save_config(config_path, config);

  const CameraConfig& added = config.cameras.back();
  std::string text = "Camera added successfully:\n";
  text += fmt::format("  ID:      {}\n", text::console_safe(camera_id));
  text += fmt::format("  Label:   {}\n", text::console_safe(added.label));
  text += fmt::format("  Sub URL: {}\n", redacted_or(sub_stream_url(added), "(none)"));
  text += fmt::format("  Main URL: {}\n",
                      redacted_or(main_stream_url(added), "(none \u2014 no local HD evidence buffer)"));
  if (added.position) text += fmt::format("  Position: {}\n", text::console_safe(*added.position));
  text += "\n";
  text += fmt::format("Restart the agent to apply changes: ombrix run --config {}\n", text::console_safe(text::display(config_path)));
  out::write(text);
}

void remove_camera(const std::filesystem::path& config_path, const std::string& id) {
  ConfigEditLock lock(config_path);
  Config config = read_config_file(config_path);
  // Removes every camera with that id, so duplicates in the file all go at once; a count of zero
  // means not found.
  auto removed = std::erase_if(config.cameras, [&](const CameraConfig& cam) { return cam.id == id; });
  if (removed == 0) throw Error(fmt::format("Camera '{}' not found", id));
  // Checked after erasing but before saving, so refusing to remove the last camera leaves the file
  // unchanged.
  if (config.cameras.empty()) throw Error("Cannot remove the last camera. At least one camera is required.");
  save_config(config_path, config);
  out::line(fmt::format("Camera '{}' removed. {} cameras remaining.", text::console_safe(id), config.cameras.size()));
}

// Runs synchronously inside the coroutine; nothing is awaited.
awaitable<void> list_cameras(cli::CamerasList options) {
  list_cameras(options.config);
  co_return;
}

awaitable<void> add_camera(cli::CamerasAdd options) {
  add_camera(options.config, std::move(options.label), std::move(options.url), std::move(options.main_url),
             std::move(options.position), std::move(options.id));
  co_return;
}

awaitable<void> remove_camera(cli::CamerasRemove options) {
  remove_camera(options.config, options.id);
  co_return;
}

}  // namespace ombrix::commands
