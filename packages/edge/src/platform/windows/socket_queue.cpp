#include "platform/socket_queue.hpp"

// SIO_TCP_INFO is declared from Windows 10 1703 on; asked on older systems
// it fails, which reads as "cannot tell".
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace ombrix::platform {

std::optional<std::uint64_t> unacknowledged_bytes(std::intptr_t socket) {
  // Windows 10 1703 and later; elsewhere (and under wine) WSAEOPNOTSUPP:
  // then nobody can tell. BytesInFlight counts what was sent and not yet
  // acknowledged; what still waits in the send buffer is not in it.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.BytesInFlight);
}

int close_socket(std::intptr_t socket) {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace ombrix::platform
