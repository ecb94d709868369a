// Paths are UTF-8 inside the agent: a name made from UTF-8 is that name on
// disk, whatever code page the system has, and reads back as the same text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/open_path.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kName = "caf\xC3\xA9-\xE5\x8F\xB0-\xF0\x9F\x98\x80";  // "café-台-😀"

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(text::utf8_of(e.path().filename()));
  return out;
}

TEST(Utf8Paths, ANonAsciiNameRoundTripsThroughTheFileSystem) {
  TempDir dir;
  const fs::path folder = dir.path() / text::path_from_utf8(kName);
  fs::create_directory(folder);
  testing::write_file(folder / text::path_from_utf8(kName + ".txt"), "x");

  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(kName));
  EXPECT_THAT(names_in(folder), ::testing::ElementsAre(kName + ".txt"));
  EXPECT_EQ(text::display(folder.filename()), kName);
  EXPECT_EQ(text::path_from_utf8(text::utf8_of(folder)), folder);
}

TEST(OpenStdioFile, WritesAppendsAndReadsByAUtf8NameAndLetsOthersMoveTheFileMeanwhile) {
  TempDir dir;
  const fs::path p = dir.path() / text::path_from_utf8(kName);
  std::error_code ec;
  for (const char* step : {"wb", "ab"}) {
    std::FILE* f = platform::open_stdio_file(p, step, ec);
    ASSERT_NE(f, nullptr) << step << ": " << ec.message();
    EXPECT_GE(std::fputs(step, f), 0);
    EXPECT_EQ(std::fclose(f), 0);
  }
  EXPECT_EQ(testing::read_file(p), "wbab");

  std::FILE* f = platform::open_stdio_file(p, "rb", ec);
  ASSERT_NE(f, nullptr) << ec.message();
  // Held open for reading, the file can still be renamed and removed by
  // another (on Windows: it was opened shared for deletion).
  const fs::path moved = dir.path() / "moved";
  fs::rename(p, moved, ec);
  EXPECT_FALSE(ec) << ec.message();
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  EXPECT_EQ(std::string(buf, 4), "wbab");
  EXPECT_TRUE(fs::remove(moved, ec)) << ec.message();
  std::fclose(f);

  EXPECT_EQ(platform::open_stdio_file(dir.path() / "missing", "rb", ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ombrix
