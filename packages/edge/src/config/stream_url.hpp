#pragma once
// The form check of camera stream URLs.
#include <string_view>

namespace ombrix {

// True when `url` begins with "rtsp://", "rtsps://" or "http://" (byte for
// byte: case-sensitive, nothing trimmed). "https://" is not a stream URL here.
bool looks_like_stream_url(std::string_view url);

}  // namespace ombrix
