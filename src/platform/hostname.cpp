#include "platform/platform.h"

namespace ferrovane::platform {

std::string hostname() { return hostnameFrom(computerName()); }

std::string hostnameFrom(const std::optional<std::string>& name) {
    if (!name || name->empty()) return "this PC";
    return *name;
}

}  // namespace ferrovane::platform
