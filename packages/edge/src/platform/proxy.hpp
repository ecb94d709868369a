#pragma once
// The proxy that the system's settings choose for a request.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// How the HTTP client is to reach `url` (an http or https URL):
//   none  leave it to the HTTP library, which reads the standard proxy
//         variables (http_proxy, https_proxy, all_proxy, no_proxy) itself;
//   ""    directly, without a proxy;
//   else  through the proxy at that URL ("http://host:port").
// POSIX has no system setting beyond those variables: always none. On
// Windows the variables win where any is set; else the user's Internet
// settings and their automatic configuration (PAC, WPAD), as WinHTTP reads
// them.
std::optional<std::string> system_proxy_for(std::string_view url);

}  // namespace ombrix::platform
