/*
 * Writes command output to standard output and flushes after each write, turning a short write or
 * a failed flush into a FatalError that carries strerror's text.
 */
#include "base/out.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace ombrix::out {

void write(std::string_view text) {
  // Empty text skips fwrite but is still flushed.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw FatalError(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
  if (std::fflush(stdout) != 0) {
    throw FatalError(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
}

void line(std::string_view text) {
  std::string s(text);
  s.push_back('\n');
  write(s);
}

}  // namespace ombrix::out
