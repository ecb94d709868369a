#include "platform/socket_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace ombrix::platform {

std::optional<std::uint64_t> unacknowledged_bytes(std::intptr_t socket) {
  int queued = 0;
  // SIOCOUTQ: bytes sent or waiting to be, not yet acknowledged by the peer.
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

int close_socket(std::intptr_t socket) { return ::close(static_cast<int>(socket)) == 0 ? 0 : errno; }

}  // namespace ombrix::platform
