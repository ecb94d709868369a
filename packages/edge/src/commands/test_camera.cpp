/*
 * Builds the test-camera report from the URL text alone and writes it out; no connection is
 * opened, so only the scheme prefix is judged.
 */
#include "commands/test_camera.hpp"

#include "base/out.hpp"
#include "base/redact.hpp"
#include "commands/commands.hpp"

namespace ombrix::commands {

std::string test_camera_report(std::string_view url) {
  std::string out = "Testing camera connection: ";
  out.append(redact_url(url).view());
  out.append("\nNote: Full RTSP test requires ffmpeg. Checking URL format...\n");
  if (url.starts_with("rtsp://") || url.starts_with("rtsps://")) {
    out.append("  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i ");
    out.append(url);
    out.append(" -frames 1 test.jpg\n");
  } else if (url.starts_with("http://") || url.starts_with("https://")) {
    out.append("  URL format: HTTP stream (supported)\n");
  } else {
    out.append("  URL format: unrecognized - expected rtsp:// or http://\n");
  }
  return out;
}

// Writes the whole report in one call, then finishes.
awaitable<void> test_camera(cli::CamerasTest options) {
  out::write(test_camera_report(options.url));
  co_return;
}

}  // namespace ombrix::commands
