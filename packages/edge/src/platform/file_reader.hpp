#pragma once
// A regular file opened for reading at explicit offsets, its size taken when
// it was opened (the HTTP client streams upload bodies from it).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace ombrix::platform {

class FileReader {
 public:
  // Regular files only: a folder ("Is a directory"), a FIFO or a device ("not a
  // regular file") or anything that cannot be opened for reading sets `ec`.
  // Opening never blocks.
  static std::unique_ptr<FileReader> open(const std::filesystem::path& path, std::error_code& ec);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::uint64_t size() const { return size_; }

  // Reads up to `n` bytes at `offset` (fewer only at the end of the file);
  // safe from several threads. On failure sets `ec` and returns 0.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n, std::error_code& ec) const;

 private:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace ombrix::platform
