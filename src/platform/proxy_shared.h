#pragma once
// What the two implementations of platform/proxy.h share. Nothing outside src/platform
// includes this.

#include <optional>

#include "platform/proxy.h"

namespace ferrovane::platform::detail {

// The system's own setting, as systemProxy gives it unless a test put another in its place.
std::optional<ProxySetting> proxyOfTheSystem();

}  // namespace ferrovane::platform::detail
