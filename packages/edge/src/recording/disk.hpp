#pragma once
// Free-space measurement of the volume that holds a folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ombrix {

namespace runtime {
class WakeSignal;
}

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

// A call for the janitor's free-space recycling, one per video folder in the
// process: whoever finds the volume short (a recorder, the health monitor)
// rings it, so that recycling runs at once rather than at its next tick and a
// recorder stopped for space waits seconds, not minutes. A ring before the
// janitor listens is kept for it.
class RecycleRequest {
 public:
  static std::shared_ptr<RecycleRequest> shared_for(const std::filesystem::path& video_dir);

  // Any thread.
  void ring();
  // True (and cleared) when a ring is pending.
  bool take();
  bool pending();
  // The janitor's wake-up: notified by every later ring, and at once when one is pending.
  void attach(std::shared_ptr<runtime::WakeSignal> wake);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<runtime::WakeSignal> wake_;
};

}  // namespace ombrix
