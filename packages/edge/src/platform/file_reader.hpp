#pragma once
// A regular file opened for reading at explicit offsets, its size taken when
// it was opened (the HTTP client streams upload bodies from it), or in one
// pass from start to end (the manifest hashes segments so).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace ombrix::platform {

// Whether `ec`, set by FileReader::open, says the entry is no regular file (a
// link, a folder, a FIFO, a device), as opposed to a missing or locked one.
bool is_not_a_regular_file(const std::error_code& ec) noexcept;

class FileReader {
 public:
  // Regular files only: a symbolic link (never followed: "Too many levels of
  // symbolic links"), a folder ("Is a directory"), a FIFO or a device ("not a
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

  // Hands bytes 0 to size() - 1 to `sink` in order, read into one reused
  // buffer (never mapped: a mapped file that shrinks raises SIGBUS). A read
  // error, or a file that ends before size() ("file shrank while it was
  // read", equal to std::errc::io_error), is the returned error.
  // Not for use from several threads at once.
  std::error_code read_all_in_order(const std::function<void(const unsigned char*, std::size_t)>& sink) const;

 private:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // What open() sets for an entry that is no regular file.
  static std::error_code not_regular();
  // Tells the system the file is about to be read from start to end.
  void will_read_in_order() const;
  int fd_;
  std::uint64_t size_;
};

}  // namespace ombrix::platform
