#pragma once
// The machine's IPv4 interface addresses, as getifaddrs lists them.
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::platform {

struct Ipv4InterfaceAddress {
  std::string name;           // e.g. "eth0"
  std::uint32_t address = 0;  // host byte order
  // Host byte order; absent netmasks (rare point-to-point entries) give false.
  std::uint32_t netmask = 0;
  bool has_netmask = false;
};

// Every IPv4 entry in the system's order, loopback included (callers filter),
// no de-duplication. Throws std::system_error when the list cannot be read.
std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses();

}  // namespace ombrix::platform
