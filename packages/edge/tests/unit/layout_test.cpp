// Repository rule: operating-system headers are included only by the
// platform layer, so every facility has one interface and a POSIX home.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

TEST(Layout, SystemHeadersOnlyInThePlatformLayer) {
  const fs::path src = fs::path(testing::source_dir()) / "packages/edge/src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const std::regex forbidden(R"(^\s*#\s*include\s*<(unistd\.h|sys/[^>]*|termios\.h|ifaddrs\.h)>)");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    if (*rel.begin() == "platform") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      EXPECT_FALSE(std::regex_search(line, forbidden)) << rel.string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace ombrix
