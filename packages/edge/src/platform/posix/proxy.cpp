/*
 * Gives no system proxy for any URL on this platform.
 */
#include "platform/proxy.hpp"

namespace ombrix::platform {

std::optional<std::string> system_proxy_for(std::string_view /*url*/) { return std::nullopt; }

}  // namespace ombrix::platform
