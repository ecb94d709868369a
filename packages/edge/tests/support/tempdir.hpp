#pragma once
// A fresh folder under the system temporary folder, removed with its content.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrix::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ombrix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// The whole content of `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Cuts or extends the file `path` to `size` bytes, the extension unwritten
// (sparse where the file system can), beyond the 2 GiB that mingw's
// std::filesystem::resize_file can reach. Throws on failure.
void set_file_size(const std::filesystem::path& path, std::uint64_t size);

}  // namespace ombrix::testing
