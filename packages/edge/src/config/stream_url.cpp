/*
 * Prefix check that decides whether a camera URL has a stream scheme.
 */
#include "config/stream_url.hpp"

namespace ombrix {

bool looks_like_stream_url(std::string_view url) {
  return url.starts_with("rtsp://") || url.starts_with("rtsps://") || url.starts_with("http://");
}

}  // namespace ombrix
