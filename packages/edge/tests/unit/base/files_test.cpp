#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/tempdir.hpp"

namespace ombrix::files {
namespace {

namespace fs = std::filesystem;

// Windows files have no permission bits: their access rules come from the folder.
#ifdef _WIN32
constexpr bool kModes = false;
#else
constexpr bool kModes = true;
#endif

TEST(WriteAtomic, ReplacesContentKeepsModeAndLeavesNoTemporary) {
  ombrix::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::path p = dir / "config.toml";
  ASSERT_FALSE(write_atomic(p, "a = 1\n", fs::perms::owner_read | fs::perms::owner_write));
  if (kModes) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_FALSE(write_atomic(p, "b = 2\n"));
  EXPECT_EQ(ombrix::testing::read_file(p), "b = 2\n");
  if (kModes) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A folder in the way: an error, and no temporary left behind.
  fs::create_directories(dir / "taken");
  EXPECT_TRUE(write_atomic(dir / "taken", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace ombrix::files
