#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ferrovane::platform {

void writeText(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool haveStandardOutput() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

// A terminal is no process of its own to attach to: whoever started us either gave us one
// as standard output or left us without.
bool attachParentConsole() { return false; }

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

// No window to fall back on: the text goes to standard output, and is lost when that leads
// nowhere.
void showMessage(const std::string& text) { writeText(stdout, text + "\n"); }

}  // namespace ferrovane::platform
