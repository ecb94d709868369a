#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace ombrix::platform {

std::optional<VolumeSpace> volume_space(const std::filesystem::path& folder) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(folder.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // f_bavail, not f_bfree: blocks reserved for root are not ours to fill.
  return VolumeSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace ombrix::platform
