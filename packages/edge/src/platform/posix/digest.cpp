/*
 * Wraps OpenSSL's EVP interface: Sha256 digests in parts through one context, while sha1, base64
 * and random_bytes are one-shot calls.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ombrix::platform {

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool usable = false;
  // usable records whether initialisation worked. ok also turns false on any failed update or once
  // finished, and stays false.
  bool ok = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->usable = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) == 1;
  impl_->ok = impl_->usable;
}

Sha256::~Sha256() = default;

bool Sha256::usable() const { return impl_->usable; }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // A failure sticks: later updates are skipped and finish returns none.
  impl_->ok = impl_->ok && EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), md.data(), &len) != 1 || len != md.size()) {
    impl_->ok = false;
    return std::nullopt;
  }
  impl_->ok = false;  // a finished digest takes nothing more
  return md;
}

std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != digest.size())
    return std::nullopt;
  return digest;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL. For example, 5 bytes take
  // 4*((5+2)/3)+1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  // False means the generator could not supply the bytes.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace ombrix::platform
