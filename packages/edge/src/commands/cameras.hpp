#pragma once
// The camera management commands as plain calls (the handlers in
// commands.hpp wrap them): read the file, change the list, save, then print.
#include <filesystem>
#include <optional>
#include <string>

namespace ombrix::commands {

void list_cameras(const std::filesystem::path& config);
void add_camera(const std::filesystem::path& config, std::string label, std::string url,
                std::optional<std::string> main_url, std::optional<std::string> position,
                std::optional<std::string> id);
void remove_camera(const std::filesystem::path& config, const std::string& id);

// "cam_" and the first 32 bits of a random version-4 UUID, in lower-case hex.
std::string generate_camera_id();

}  // namespace ombrix::commands
