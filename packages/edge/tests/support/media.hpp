#pragma once
// Checks on recorded media files with the real ffprobe.
#include <filesystem>

namespace ombrix::testing {

// Whether ffprobe reads the file and finds a duration in it.
bool playable(const std::filesystem::path& file);

}  // namespace ombrix::testing
