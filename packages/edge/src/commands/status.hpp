#pragma once
// The status and janitor commands as plain calls (the handlers in
// commands.hpp wrap them).
#include <filesystem>
#include <string>

#include "base/health_state.hpp"
#include "config/config.hpp"

namespace ombrix::commands {

// The text `status` prints for a loaded configuration and a health record.
std::string status_text(const Config& config, const HealthState& health);

// Loads and validates the configuration, then prints status_text with a fresh
// health record.
void show_status(const std::filesystem::path& config);

// Loads and validates the configuration, runs one retention sweep and prints
// "Janitor cleanup complete.".
void run_janitor_once(const std::filesystem::path& config);

}  // namespace ombrix::commands
