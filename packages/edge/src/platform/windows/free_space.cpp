#include "platform/free_space.hpp"

#include "platform/windows/win.hpp"

namespace ombrix::platform {

std::optional<VolumeSpace> volume_space(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{}, total{};
  // The bytes free to the caller: quotas included.
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, &total, nullptr)) return std::nullopt;
  return VolumeSpace{available.QuadPart, total.QuadPart};
}

}  // namespace ombrix::platform
