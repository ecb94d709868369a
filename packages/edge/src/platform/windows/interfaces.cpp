/*
 * Lists every IPv4 unicast address on the machine's adapters, each with its adapter's friendly
 * name and, when the prefix length is valid, a netmask built from that prefix. Adapters with no
 * address give an empty list; any other failure of the system query is thrown as
 * std::system_error.
 */
#include "platform/interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <system_error>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that reads it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new unsigned char[size]);
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into `size`, so the next attempt
    // allocates that much; after four overflows the error is thrown below.
    rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  std::vector<Ipv4InterfaceAddress> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) throw std::system_error(static_cast<int>(rc), std::system_category(), "GetAdaptersAddresses");
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.get()); a != nullptr; a = a->Next) {
    const std::string name = a->FriendlyName != nullptr ? windows::utf8(a->FriendlyName) : std::string();
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      Ipv4InterfaceAddress entry;
      entry.name = name;
      entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      if (u->OnLinkPrefixLength <= 32) {
        const unsigned bits = u->OnLinkPrefixLength;
        // Prefix 24 gives ~0 << 8 = 0xFFFFFF00; zero is handled apart because shifting a 32-bit
        // value by 32 is undefined.
        entry.netmask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
        entry.has_netmask = true;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace ombrix::platform
