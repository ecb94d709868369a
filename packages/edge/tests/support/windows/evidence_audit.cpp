/*
 * Gives a file's identity and its SHA-256 digest on Windows. inode_of reads the index the file
 * system gives the file. sha256sum_of streams the file through the system's BCrypt SHA-256 and
 * writes the digest as lowercase hex. sha256sums maps each listed file to its digest.
 */
#include "support/evidence_audit.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <fstream>

namespace ombrix::testing {

namespace fs = std::filesystem;

std::uint64_t inode_of(const fs::path& path) {
  // Access 0 asks only for metadata, FILE_FLAG_BACKUP_SEMANTICS lets folders open too, and the
  // sharing flags allow the file to be open elsewhere. The result is 0 when the file cannot be
  // opened.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  std::uint64_t index = 0;
  if (::GetFileInformationByHandle(file, &info)) {
    // The two 32-bit halves are joined, so high 1 and low 5 give 4294967301.
    index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  ::CloseHandle(file);
  return index;
}

// Windows has no sha256sum: the system's BCrypt computes the same digest.
std::string sha256sum_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return {};
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  // Reads 64 KiB at a time; the bytes of the last, short read are hashed before the loop sees the
  // failed stream.
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<ULONG>(in.gcount());
    if (got > 0) ok = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), got, 0) == 0;
  }
  unsigned char digest[32];
  // Only a loop that ended at end of file counts; a read or hashing error gives "".
  ok = ok && in.eof() && ::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte, high nibble first: 0x3f gives "3f", for 64 characters in all.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::map<fs::path, std::string> sha256sums(const std::vector<fs::path>& files) {
  std::map<fs::path, std::string> out;
  for (const auto& file : files) {
    // Files that cannot be hashed are left out of the map.
    if (std::string digest = sha256sum_of(file); !digest.empty()) out[file] = digest;
  }
  return out;
}

}  // namespace ombrix::testing
