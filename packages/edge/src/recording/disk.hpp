#pragma once
// Free-space measurement of the volume that holds a folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace ombrix {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes available to the agent's account
  std::uint64_t total = 0;      // bytes of the volume
};

// None when the volume cannot be measured; never a made-up 0.
std::optional<DiskSpace> disk_space(const std::filesystem::path& folder);

// Bytes to GiB (2^30), no rounding beyond the conversion to double.
double bytes_to_gb(std::uint64_t bytes);

std::optional<double> free_space_gb(const std::filesystem::path& folder);

// The free-space query as the recorder sees it; tests substitute their own.
using FreeSpaceFn = std::function<std::optional<double>(const std::filesystem::path&)>;

}  // namespace ombrix
