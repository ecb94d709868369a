/*
 * Mounts a tmpfs of the given size with the mount command, either on a fresh TempDir or on a given
 * folder, records a test failure when the mount fails, and unmounts it on destruction. The
 * destructor body runs before dir_ is destroyed, so the unmount comes before the TempDir removes
 * its folder.
 */
#include "support/tmpfs.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ombrix::testing {

// dir_ is declared before point_, so it is built first and point_ can take its path.
TmpfsMount::TmpfsMount(std::uint64_t size_bytes) : dir_(std::in_place, "ombrix-tmpfs"), point_(dir_->path()) {
  mount(size_bytes);
}

TmpfsMount::TmpfsMount(std::uint64_t size_bytes, std::filesystem::path mount_point) : point_(std::move(mount_point)) {
  std::filesystem::create_directories(point_);
  mount(size_bytes);
}

void TmpfsMount::mount(std::uint64_t size_bytes) {
  std::string cmd = fmt::format("mount -t tmpfs -o size={},mode=0755 tmpfs '{}'", size_bytes, point_.string());
  mounted_ = std::system(cmd.c_str()) == 0;
  if (!mounted_) ADD_FAILURE() << "could not mount a tmpfs (needs root): " << cmd;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) {
    std::string cmd = fmt::format("umount '{}'", point_.string());
    // When a normal unmount fails, a lazy one detaches the mount now and finishes it once it is no
    // longer busy.
    if (std::system(cmd.c_str()) != 0) {
      std::string lazy = fmt::format("umount -l '{}'", point_.string());
      if (std::system(lazy.c_str()) != 0) {
        // Left mounted; nothing more a destructor can do.
      }
    }
  }
}

}  // namespace ombrix::testing
