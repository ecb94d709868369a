/*
 * Grows or truncates a file to an exact byte count, and throws on failure.
 */
#include <filesystem>

#include "support/tempdir.hpp"

namespace ombrix::testing {

void set_file_size(const std::filesystem::path& path, std::uint64_t size) { std::filesystem::resize_file(path, size); }

}  // namespace ombrix::testing
