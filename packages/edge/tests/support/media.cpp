/*
 * Runs ffprobe or gst-launch-1.0 on a media file under a time limit and reads its standard output.
 * A non-zero exit counts as not playable, or as zero frames.
 */
#include "support/media.hpp"

#include <chrono>
#include <string>

#include "support/proc.hpp"
#include "support/text_match.hpp"

namespace ombrix::testing {

bool playable(const std::filesystem::path& file) {
  Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto r = run(cmd, std::chrono::seconds(10));
  // With csv=p=0 the duration is printed bare. ffprobe prints "N/A" when it finds no duration, and
  // that counts as not playable.
  return r.status.code == 0 && !r.out.empty() && r.out.find("N/A") == std::string::npos;
}

int frames_decoded_by_ffprobe(const std::filesystem::path& file) {
  Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
              "-of", "csv=p=0", file.string()};
  auto r = run(cmd, std::chrono::seconds(20));
  if (r.status.code != 0) return 0;
  try {
    // Output that is not a number also yields 0, through the catch.
    return std::stoi(r.out);
  } catch (const std::exception&) {
    return 0;
  }
}

int frames_decoded_by_gstreamer(const std::filesystem::path& file) {
  Command cmd;
  cmd.program = "gst-launch-1.0";
  // -v makes the sink report every buffer it is given, one "chain" line each.
  cmd.args = {"-v", "filesrc", "location=" + file.string(), "!", "qtdemux", "!", "h264parse", "!", "openh264dec",
              "!", "fakesink", "silent=false"};
  auto r = run(cmd, std::chrono::seconds(20));
  if (r.status.code != 0) return 0;
  // Each "chain" occurrence in the verbose output is taken as one buffer that reached the sink.
  return static_cast<int>(count_of(r.out, "chain"));
}

}  // namespace ombrix::testing
