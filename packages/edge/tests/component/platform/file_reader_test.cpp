// The one-pass read the manifest hashes with: every byte once and in order
// across window and page ends, and a file cut short under it is an error, not
// a signal that ends the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_reader.hpp"
#include "platform/open_path.hpp"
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

// A file the agent holds open never stops another's rename or removal of it
// (Windows refuses both unless the opener shared the file for deletion).
TEST(OpenFileSharing, AFileHeldOpenCanBeRenamedAndRemoved) {
  TempDir tmp;
  for (const char* how : {"reader", "rb", "ab"}) {
    SCOPED_TRACE(how);
    const fs::path p = tmp.path() / "held";
    write_file(p, "line\n");
    std::error_code ec;
    std::unique_ptr<platform::FileReader> reader;
    std::FILE* f = nullptr;
    if (std::string_view(how) == "reader") {
      reader = platform::FileReader::open(p, ec);
      ASSERT_TRUE(reader) << ec.message();
    } else {
      f = platform::open_stdio_file(p, how, ec);
      ASSERT_NE(f, nullptr) << ec.message();
    }
    fs::rename(p, tmp.path() / "moved", ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::remove(tmp.path() / "moved", ec);
    EXPECT_FALSE(ec) << ec.message();
    if (f != nullptr) std::fclose(f);
    reader.reset();
    EXPECT_FALSE(fs::exists(tmp.path() / "moved"));
  }
}

}  // namespace
}  // namespace ombrix
