/*
 * Computes SHA-256 step by step and SHA-1 in one call through Windows CNG, turns bytes into Base64
 * through CryptoAPI, and fills buffers from the system's preferred random generator. A private
 * Hash wrapper owns an algorithm provider and one hash object, opened together and closed in
 * reverse order. Each digest routine feeds that object with update and reads it once with finish.
 * Sha256 keeps a sticky ok flag, so any failed step makes its finish return none.
 */
#include "platform/digest.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>

namespace ombrix::platform {

namespace {

// NTSTATUS success and informational codes are non-negative, and error codes are negative.
bool ok(NTSTATUS status) { return status >= 0; }

// One hash object of `algorithm` (a BCRYPT_*_ALGORITHM name).
class Hash {
 public:
  explicit Hash(LPCWSTR algorithm) {
    if (!ok(BCryptOpenAlgorithmProvider(&alg_, algorithm, nullptr, 0))) {
      // Clearing alg_ keeps the destructor from closing a provider that was never opened, and
      // hash_ stays null, so usable() is false.
      alg_ = nullptr;
      return;
    }
    if (!ok(BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
  }
  ~Hash() {
    if (hash_) BCryptDestroyHash(hash_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  bool usable() const { return hash_ != nullptr; }

  bool update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a ULONG length: large spans go in pieces.
    while (!bytes.empty()) {
      // The cap of 1u << 30 (1 GiB) fits a ULONG, so a 3 GiB span goes in as three pieces.
      auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!ok(BCryptHashData(hash_, const_cast<PUCHAR>(bytes.data()), n, 0))) return false;
      bytes = bytes.subspan(n);
    }
    return true;
  }

  bool finish(std::span<std::uint8_t> out) {
    return ok(BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0));
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

struct Sha256::Impl {
  Hash hash{BCRYPT_SHA256_ALGORITHM};
  bool ok = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->ok = impl_->hash.usable(); }

Sha256::~Sha256() = default;

bool Sha256::usable() const { return impl_->hash.usable(); }

// Once an update fails, later updates are skipped and ok stays false until finish.
void Sha256::update(std::span<const std::uint8_t> bytes) { impl_->ok = impl_->ok && impl_->hash.update(bytes); }

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
  std::array<std::uint8_t, 32> md{};
  bool done = impl_->ok && impl_->hash.finish(md);
  impl_->ok = false;  // a finished digest takes nothing more
  if (!done) return std::nullopt;
  return md;
}

std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> bytes) {
  Hash hash(BCRYPT_SHA1_ALGORITHM);
  std::array<std::uint8_t, 20> digest{};
  if (!hash.usable() || !hash.update(bytes) || !hash.finish(digest)) return std::nullopt;
  return digest;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) return {};
  std::string out(size, '\0');  // size counts the terminating NUL
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) return {};
  out.resize(size);  // now without the NUL
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  return ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace ombrix::platform
