/*
 * Lists the IPv4 addresses on the system's interfaces, each with its interface name and, when one
 * is given, its netmask, both in host byte order. Entries of other families are skipped, and a
 * getifaddrs failure throws std::system_error.
 */
#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace ombrix::platform {

std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  // Frees the list on every way out, including a throw from push_back.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  std::vector<Ipv4InterfaceAddress> out;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // Entries without an address exist (e.g. interfaces that are down).
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    Ipv4InterfaceAddress entry;
    entry.name = p->ifa_name != nullptr ? p->ifa_name : "";
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    // has_netmask is set only here.
    if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET) {
      entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
      entry.has_netmask = true;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ombrix::platform
