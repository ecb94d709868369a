#pragma once
// The text that test-camera prints for a URL.
#include <string>
#include <string_view>

namespace ombrix::commands {

// Echoes the URL masked, then judges its form on the raw text; the ffmpeg
// hint repeats the URL as typed.
std::string test_camera_report(std::string_view url);

}  // namespace ombrix::commands
