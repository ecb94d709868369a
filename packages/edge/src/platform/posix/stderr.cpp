/*
 * Writes text to standard error, retrying interrupted and partial writes. Any other failure
 * silently drops the rest.
 */
#include "platform/stderr.hpp"

#include <unistd.h>

#include <cerrno>

namespace ombrix::platform {

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ombrix::platform
