#pragma once
// Digests, Base64 and random bytes from the system's cryptography.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ombrix::platform {

// SHA-256 over bytes given piece by piece.
class Sha256 {
 public:
  Sha256();  // never throws for the digest itself: usable() tells
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system could not set up the digest (no memory).
  bool usable() const;
  void update(std::span<const std::uint8_t> bytes);
  // The digest; none when the system's digest failed at any step.
  std::optional<std::array<std::uint8_t, 32>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// None when the system's digest fails.
std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> bytes);

// Standard Base64 with padding, on one line.
std::string base64(std::span<const std::uint8_t> bytes);

// Fills `out` from the system's cryptographic random source; false when it
// cannot.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace ombrix::platform
