/*
 * Measures the free space on the volume under a folder, and keeps one shared recycle request per
 * video folder. Threads that find space short can use it to wake the janitor. RecycleRequest holds
 * a pending flag and the janitor's wake signal under one mutex. ring sets the flag and notifies,
 * take reads and clears it, and attach installs the signal and notifies at once if a ring came
 * first.
 */
#include "recording/disk.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "platform/free_space.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

std::optional<DiskSpace> disk_space(const std::filesystem::path& folder) {
  auto space = platform::volume_space(folder);
  if (!space) return std::nullopt;
  return DiskSpace{space->available, space->total};
}

// ldexp by -30 divides by 2^30 exactly: 1,610,612,736 bytes gives 1.5.
double bytes_to_gb(std::uint64_t bytes) { return std::ldexp(static_cast<double>(bytes), -30); }

std::optional<double> free_space_gb(const std::filesystem::path& folder) {
  auto space = disk_space(folder);
  if (!space) return std::nullopt;
  return bytes_to_gb(space->available);
}

std::shared_ptr<RecycleRequest> RecycleRequest::shared_for(const std::filesystem::path& video_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<RecycleRequest>> registry;
  // Keys on the lexically normalized path with a trailing separator, so "v" and "v/" share one
  // request.
  const std::string key = text::utf8_of(video_dir.lexically_normal() / "");
  std::lock_guard lock(registry_mutex);
  // The registry holds weak pointers, so a request lives only while someone holds it. Once every
  // holder has let go, the next call makes a fresh one.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  if (auto alive = registry[key].lock()) return alive;
  auto made = std::make_shared<RecycleRequest>();
  registry[key] = made;
  return made;
}

void RecycleRequest::ring() {
  std::shared_ptr<runtime::WakeSignal> wake;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    // The signal is copied under the lock, so a concurrent attach cannot change it while it is
    // used.
    wake = wake_;
  }
  if (wake) wake->notify();  // outside the lock: it may complete a waiter
}

bool RecycleRequest::take() {
  std::lock_guard lock(mutex_);
  // Reads and clears in one step, so two callers can never both take the same ring.
  return std::exchange(pending_, false);
}

bool RecycleRequest::pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void RecycleRequest::attach(std::shared_ptr<runtime::WakeSignal> wake) {
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = wake;
    pending = pending_;
  }
  if (pending && wake) wake->notify();
}

}  // namespace ombrix
