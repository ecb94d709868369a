// The system's digests and random source, as the manifest and discovery use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.hpp"

namespace ombrix {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(const std::array<std::uint8_t, 32>& md) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

TEST(Sha256, MatchesTheStandardVectorsHoweverTheBytesArePieced) {
  const std::string million(1'000'000, 'a');
  struct Case {
    std::vector<std::string> pieces;
    std::string digest;
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{million}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::vector<std::string>(1000, std::string(1000, 'a')),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    platform::Sha256 digest;
    ASSERT_TRUE(digest.usable());
    for (const auto& piece : c.pieces) digest.update(bytes_of(piece));
    auto md = digest.finish();
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(hex(*md), c.digest) << c.pieces.size() << " pieces";
  }
}

TEST(RandomBytes, FillTheWholeSpanAndDifferFromDrawToDraw) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);
  // 32 zero bytes in a row from a working source: about 2^-256.
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace ombrix
