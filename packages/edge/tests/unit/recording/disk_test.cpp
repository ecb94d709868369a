#include <gtest/gtest.h>

#include "recording/disk.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

TEST(FreeSpace, ConvertsBytesToGibibytes) {
  EXPECT_EQ(bytes_to_gb(21'474'836'480ull), 20.0);
  EXPECT_EQ(bytes_to_gb(0), 0.0);
  EXPECT_EQ(bytes_to_gb(1ull << 29), 0.5);
}

TEST(FreeSpace, MeasuresAnExistingFolderAndNothingElse) {
  testing::TempDir dir;
  auto space = disk_space(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  auto gb = free_space_gb(dir.path());
  ASSERT_TRUE(gb.has_value());
  // Two readings: other writers on the volume move it by a few blocks between them.
  EXPECT_NEAR(*gb, bytes_to_gb(space->available), 0.01);
  EXPECT_FALSE(disk_space(dir / "does-not-exist").has_value());
  EXPECT_FALSE(free_space_gb(dir / "does-not-exist").has_value());
}

}  // namespace
}  // namespace ombrix
