#pragma once
// Hard links and moves that never replace an existing name.
#include <filesystem>
#include <system_error>

namespace ombrix::platform {

// Creates `link` as another name of the file `target`. The new name appears
// complete or not at all. Fails when `link` exists, when both lie on
// different volumes, or when the file system has no hard links.
std::error_code create_hard_link(const std::filesystem::path& target,
                                 const std::filesystem::path& link) noexcept;

// Gives the file `from` the name `to` on the same volume, refusing with
// `std::errc::file_exists` when `to` exists: a plain rename would replace
// it. Where the file system cannot refuse atomically, the file is linked
// under `to` and `from` removed; a failure between the two leaves both
// names, never neither.
std::error_code move_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept;

}  // namespace ombrix::platform
