#pragma once
// How much a connected TCP socket has handed to the system but the peer has
// not yet acknowledged. A transfer's own byte count says only what was
// written into the send buffer, which can hold megabytes that a slow link
// then takes minutes to carry.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ombrix::platform {

// None when the system cannot tell for `socket` (a native socket handle).
std::optional<std::uint64_t> unacknowledged_bytes(std::intptr_t socket);

// Closes a socket handle; 0, or the system's error number.
int close_socket(std::intptr_t socket);

}  // namespace ombrix::platform
