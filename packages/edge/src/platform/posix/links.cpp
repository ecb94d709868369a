#include "platform/links.hpp"

#include <cerrno>

#include <unistd.h>

namespace ombrix::platform {

std::error_code create_hard_link(const std::filesystem::path& target,
                                 const std::filesystem::path& link) noexcept {
  if (::link(target.c_str(), link.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace ombrix::platform
