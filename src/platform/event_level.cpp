#include "platform/platform.h"

namespace ferrovane::platform {

EventLevel eventLevel(std::string_view level) {
    if (level == "error") return EventLevel::error;
    if (level == "warn") return EventLevel::warning;
    return EventLevel::information;
}

}  // namespace ferrovane::platform
