#pragma once
// Hard links: a second name for an existing file.
#include <filesystem>
#include <system_error>

namespace ombrix::platform {

// Creates `link` as another name of the file `target`. The new name appears
// complete or not at all. Fails when `link` exists, when both lie on
// different volumes, or when the file system has no hard links.
std::error_code create_hard_link(const std::filesystem::path& target,
                                 const std::filesystem::path& link) noexcept;

}  // namespace ombrix::platform
