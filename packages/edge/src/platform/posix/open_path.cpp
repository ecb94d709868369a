/*
 * Opens a std::filesystem::path with fopen or libarchive, passing its native string straight
 * through.
 */
#include "platform/open_path.hpp"

#include <archive.h>

#include <cerrno>

namespace ombrix::platform {

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode, std::error_code& ec) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) {
    // fopen need not set errno, so EIO is reported when errno stayed zero.
    ec.assign(errno != 0 ? errno : EIO, std::generic_category());
  } else {
    ec.clear();
  }
  return f;
}

int archive_write_open_path(struct archive* a, const std::filesystem::path& path) {
  return archive_write_open_filename(a, path.c_str());
}

}  // namespace ombrix::platform
