#pragma once
// A small tmpfs mounted on a fresh temporary folder, for cases that need a
// volume that really fills up. Needs root (CI runs as root); a failed mount
// fails the test rather than skipping it.
#include <cstdint>
#include <filesystem>

#include "support/tempdir.hpp"

namespace ombrix::testing {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::uint64_t size_bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_.path() / rest; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace ombrix::testing
