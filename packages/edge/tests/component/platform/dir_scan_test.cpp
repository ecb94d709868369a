#include <gtest/gtest.h>

#include <map>
#include <string>

#ifndef _WIN32
#include <sys/vfs.h>
#endif

#include "platform/dir_scan.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names of each part, read one after the other.
std::vector<std::vector<std::string>> read_parts(const fs::path& dir, unsigned parts) {
  std::vector<std::vector<std::string>> out(parts);
  for (unsigned part = 0; part < parts; ++part) {
    std::error_code ec;
    auto scan = platform::DirectoryScan::open_part(dir, part, parts, ec);
    EXPECT_TRUE(scan) << ec.message();
    if (!scan) continue;
    while (auto name = scan->next(ec)) out[part].emplace_back(*name);
    EXPECT_FALSE(ec) << ec.message();
  }
  return out;
}

TEST(DirectoryScan, ThePartsOfAListingHoldEachNameOnce) {
  // A few names (some parts empty), and many. ext4 lists by hash, so there
  // every part of many names has some; elsewhere part 0 has them all.
  for (int files : {20, 20'000}) {
    TempDir tmp;
    for (int i = 0; i < files; ++i) testing::write_file(tmp / ("segment_cam1_" + std::to_string(i) + ".mp4.uploaded"), "");
#ifdef _WIN32
    const bool by_hash = false;  // a Windows listing starts only at its beginning
#else
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(tmp.path().c_str(), &fs_info), 0);
    const bool by_hash = fs_info.f_type == 0xEF53;
#endif
    for (unsigned parts : {1u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(files) + " files, " + std::to_string(parts) + " parts");
      std::map<std::string, int> seen;
      unsigned filled = 0;
      for (const auto& names : read_parts(tmp.path(), parts)) {
        filled += !names.empty();
        for (const auto& n : names) ++seen[n];
      }
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(files));
      for (const auto& [name, times] : seen) ASSERT_EQ(times, 1) << name;
      if (files > 1000 || !by_hash) {
        EXPECT_EQ(filled, by_hash ? parts : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace ombrix
