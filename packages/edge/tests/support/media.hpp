#pragma once
// Checks on recorded media files with the real ffprobe and GStreamer.
#include <filesystem>

namespace ombrix::testing {

// Whether ffprobe reads the file and finds a duration in it.
bool playable(const std::filesystem::path& file);

// The video frames ffprobe decodes from the file (0 when it cannot read it).
int frames_decoded_by_ffprobe(const std::filesystem::path& file);

// The video frames GStreamer's MP4 demuxer (the one of fragmented-MP4 players)
// passes through a decoder, 0 when the pipeline fails.
int frames_decoded_by_gstreamer(const std::filesystem::path& file);

}  // namespace ombrix::testing
