// A 1 GiB file body is posted byte-exact while the client's memory stays flat.
// The file is sparse (holes read as zeros without disk work), with marked
// bytes around the upload buffer boundaries so that an offset slip shows.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cloud/http.hpp"
#include "support/http_server.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

// 1 << 30 = 1,073,741,824 bytes, so a client that held the whole body in memory would push the
// growth checked at the end far past its bound.
constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

// Peak resident set of this process in KiB (server and client both live here).
std::uint64_t peak_rss_kib() {
  // VmHWM is the resident high-water mark: a line "VmHWM:   5120 kB" gives 5120, as substr(6)
  // drops the tag and stoull skips spaces and stops at " kB". With no such line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Reading in 1 MiB chunks keeps hashing the 1 GiB file to that much memory; the last short read
  // is counted by gcount.
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

TEST(HttpLargeBody, PostsOneGibibyteByteExactWithFlatMemory) {
  testing::TempDir dir;
  const auto path = dir / "segment_cam1_20250301T101500Z.mp4.pending";
  {
    std::ofstream out(path, std::ios::binary);
  }
  // resize_file extends the empty file without writing, leaving a hole where the filesystem
  // supports them.
  std::filesystem::resize_file(path, kSize);
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Every 37 steps of 256 KiB, the bytes on each side of a step boundary are marked. The value 1
    // + off % 251 is never 0, so it differs from a hole: at off = 262,143 it is 1 + 99 = 100.
    std::uint64_t step = 256 * 1024;
    for (std::uint64_t at = 0; at < kSize; at += 37 * step) {
      for (std::uint64_t off : {at, at + step - 1, at + step}) {
        if (off >= kSize) continue;
        f.seekp(static_cast<std::streamoff>(off));
        f.put(static_cast<char>(1 + off % 251));
      }
    }
    f.seekp(static_cast<std::streamoff>(kSize - 1));
    f.put('\x7F');
  }
  const std::string expected = sha256_of_file(path);

  std::error_code ec;
  auto body = FileBody::open(path, ec);
  ASSERT_TRUE(body) << ec.message();
  testing::ScriptedHttpServer server;
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = server.url("/ingest/segments");
  req.headers = {{"Content-Type", "video/mp4"}};
  req.body = *body;
  req.timeout = std::chrono::seconds(120);

  // VmHWM never falls, so the difference is how far the peak rose during perform.
  const std::uint64_t before = peak_rss_kib();
  HttpResult r = HttpClient().perform(req);
  const std::uint64_t after = peak_rss_kib();

  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body_length, kSize);
  EXPECT_EQ(server.requests()[0].body_sha256, expected);
  EXPECT_LT(after - before, 32u * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace ombrix
