#include "platform/proxy_shared.h"

namespace ferrovane::platform {

// On Linux the system's proxy is the environment's, which libcurl reads by itself.
std::optional<ProxySetting> detail::proxyOfTheSystem() { return std::nullopt; }

}  // namespace ferrovane::platform
