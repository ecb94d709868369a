#include "recording/disk.hpp"

#include <cmath>

#include "platform/free_space.hpp"

namespace ombrix {

std::optional<DiskSpace> disk_space(const std::filesystem::path& folder) {
  auto space = platform::volume_space(folder);
  if (!space) return std::nullopt;
  return DiskSpace{space->available, space->total};
}

double bytes_to_gb(std::uint64_t bytes) { return std::ldexp(static_cast<double>(bytes), -30); }

std::optional<double> free_space_gb(const std::filesystem::path& folder) {
  auto space = disk_space(folder);
  if (!space) return std::nullopt;
  return bytes_to_gb(space->available);
}

}  // namespace ombrix
