#include "platform/file_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace ombrix::platform {

namespace {

enum Code { kNotRegular = 1, kShrank = 2 };

class FileReaderCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file_reader"; }
  std::string message(int code) const override {
    return code == kShrank ? "file shrank while it was read" : "not a regular file";
  }
  // A file that lost bytes under the reader is a failed read like any other.
  std::error_condition default_error_condition(int code) const noexcept override {
    if (code == kShrank) return std::errc::io_error;
    return {code, *this};
  }
};

const std::error_category& file_reader_category() {
  static const FileReaderCategory category;
  return category;
}

// One buffer per pass, reused for every read: small enough to stay in the
// processor's cache while it is hashed, large enough that system calls cost
// next to nothing (64-256 KiB measured best here; 1 MiB already falls out).
constexpr std::size_t kBuffer = std::size_t{128} << 10;

}  // namespace

std::error_code FileReader::not_regular() { return {kNotRegular, file_reader_category()}; }

bool is_not_a_regular_file(const std::error_code& ec) noexcept {
  return (ec.category() == file_reader_category() && ec.value() == kNotRegular) ||
         (ec.category() == std::generic_category() && (ec.value() == ELOOP || ec.value() == EISDIR));
}

std::error_code FileReader::read_all_in_order(
    const std::function<void(const unsigned char*, std::size_t)>& sink) const {
  will_read_in_order();
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::uint64_t offset = 0;
  while (offset < size_) {
    std::error_code ec;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - offset));
    const std::size_t got = read_at(offset, buffer.get(), want, ec);
    if (ec) return ec;
    if (got == 0) return {kShrank, file_reader_category()};
    sink(reinterpret_cast<const unsigned char*>(buffer.get()), got);
    offset += got;
  }
  return {};
}

}  // namespace ombrix::platform
