#pragma once
// Free and total space of the volume that holds a folder.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ombrix::platform {

struct VolumeSpace {
  std::uint64_t available = 0;  // bytes the calling account may still write
  std::uint64_t total = 0;      // bytes of the whole volume
};

// None when the volume cannot be measured for `folder` (used unchanged).
std::optional<VolumeSpace> volume_space(const std::filesystem::path& folder);

}  // namespace ombrix::platform
