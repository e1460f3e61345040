#include "platform/proxy.h"

namespace ferrovane::platform {

// On Linux the system's proxy is the environment's, which libcurl reads by itself.
std::optional<ProxySetting> systemProxy() { return std::nullopt; }

}  // namespace ferrovane::platform
