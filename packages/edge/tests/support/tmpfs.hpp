#pragma once
// A small tmpfs mounted on a fresh temporary folder (or on a given one), for
// cases that need a volume that really fills up or a volume of its own. Needs root (CI runs as root); a failed mount
// fails the test rather than skipping it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/tempdir.hpp"

namespace ombrix::testing {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::uint64_t size_bytes);
  // Mounted on `mount_point`, created when missing (it stays after the unmount).
  TmpfsMount(std::uint64_t size_bytes, std::filesystem::path mount_point);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return point_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return point_ / rest; }

 private:
  void mount(std::uint64_t size_bytes);

  std::optional<TempDir> dir_;
  std::filesystem::path point_;
  bool mounted_ = false;
};

}  // namespace ombrix::testing
