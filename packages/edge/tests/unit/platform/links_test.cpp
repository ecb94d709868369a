#include <gtest/gtest.h>

#include "platform/links.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(MoveNoReplace, MovesToAFreeNameAndRefusesATakenOne) {
  TempDir dir;
  testing::write_file(dir / "a", "first");
  testing::write_file(dir / "b", "second");

  EXPECT_EQ(platform::move_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(testing::read_file(dir / "a"), "first");
  EXPECT_EQ(testing::read_file(dir / "b"), "second");

  EXPECT_FALSE(platform::move_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(testing::read_file(dir / "c"), "first");

  EXPECT_EQ(platform::move_no_replace(dir / "gone", dir / "d"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ombrix
