#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace ferrovane::platform {

bool haveStandardOutput() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

namespace {

bool setAndNotEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool inSessionZero() {
    if (isatty(STDIN_FILENO)) return false;
    return !setAndNotEmpty("DISPLAY") && !setAndNotEmpty("WAYLAND_DISPLAY");
}

}  // namespace ferrovane::platform
