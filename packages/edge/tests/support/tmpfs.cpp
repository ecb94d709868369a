#include "support/tmpfs.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ombrix::testing {

TmpfsMount::TmpfsMount(std::uint64_t size_bytes) : dir_("ombrix-tmpfs") {
  std::string cmd = fmt::format("mount -t tmpfs -o size={},mode=0755 tmpfs '{}'", size_bytes, dir_.path().string());
  mounted_ = std::system(cmd.c_str()) == 0;
  if (!mounted_) ADD_FAILURE() << "could not mount a tmpfs (needs root): " << cmd;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) {
    std::string cmd = fmt::format("umount '{}'", dir_.path().string());
    if (std::system(cmd.c_str()) != 0) {
      std::string lazy = fmt::format("umount -l '{}'", dir_.path().string());
      if (std::system(lazy.c_str()) != 0) {
        // Left mounted; nothing more a destructor can do.
      }
    }
  }
}

}  // namespace ombrix::testing
