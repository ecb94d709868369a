// The one-pass read the manifest hashes with: every byte once and in order
// across window and page ends, and a file cut short under it is an error, not
// a signal that ends the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_reader.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

TEST(FileReaderInOrder, HandsEveryByteOnceInOrder) {
  TempDir tmp;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{(1u << 20) + 4097},
                        std::size_t{3u << 20}}) {
    fs::path p = tmp.path() / "f";
    const std::string content = pattern(n);
    write_file(p, content);
    std::error_code ec;
    auto file = platform::FileReader::open(p, ec);
    ASSERT_TRUE(file) << ec.message();
    std::string seen;
    ec = file->read_all_in_order([&](const unsigned char* d, std::size_t k) {
      seen.append(reinterpret_cast<const char*>(d), k);
    });
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(seen == content) << "size " << n << ": got " << seen.size() << " bytes";
  }
}

TEST(FileReaderInOrder, AFileCutShortMeanwhileIsAnError) {
  TempDir tmp;
  fs::path p = tmp.path() / "f";
  write_file(p, pattern(3u << 20));
  std::error_code ec;
  auto file = platform::FileReader::open(p, ec);
  ASSERT_TRUE(file) << ec.message();
  std::size_t seen = 0;
  bool cut = false;
  ec = file->read_all_in_order([&](const unsigned char*, std::size_t k) {
    seen += k;
    if (!cut) {
      cut = true;
      fs::resize_file(p, (1u << 20) + 100);
    }
  });
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_LE(seen, std::size_t{2} << 20);
}

}  // namespace
}  // namespace ombrix
