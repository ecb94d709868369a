/*
 * Returns the locations compiled in as macros by the build, except ffmpeg_4_1, which is resolved
 * from the environment on each call.
 */
#include "support/paths.hpp"

#include <cstdlib>

#include "support/proc.hpp"

namespace ombrix::testing {

std::string source_dir() { return OMBRIX_SOURCE_DIR; }
std::string support_dir() { return OMBRIX_TEST_SUPPORT_DIR; }
std::filesystem::path ombrix_binary() { return OMBRIX_BINARY; }
std::filesystem::path shutdown_helper() { return OMBRIX_SHUTDOWN_HELPER; }
std::filesystem::path agent_helper() { return OMBRIX_AGENT_HELPER; }
std::filesystem::path fake_onvif_camera() { return OMBRIX_FAKE_ONVIF_CAMERA; }
std::filesystem::path kernel_timerfd() { return OMBRIX_KERNEL_TIMERFD; }

std::filesystem::path ffmpeg_4_1() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // Unset and empty variables are treated alike.
  std::filesystem::path file = env("OMBRIX_FFMPEG41");
  if (file.empty()) {
    std::filesystem::path cache = env("OMBRIX_CACHE_DIR");
    // For example, with HOME=/home/u and no other variable set, the file is looked for under
    // /home/u/.cache/ombrix.
    if (cache.empty()) cache = env("XDG_CACHE_HOME").empty() ? std::filesystem::path(env("HOME")) / ".cache" / "ombrix"
                                                           : std::filesystem::path(env("XDG_CACHE_HOME")) / "ombrix";
    file = cache / OMBRIX_FFMPEG41_FILE;
  }
  std::error_code ec;
  // Anything other than a regular file, including a lookup error caught through ec, gives an empty
  // path.
  return std::filesystem::is_regular_file(file, ec) ? file : std::filesystem::path();
}

}  // namespace ombrix::testing
