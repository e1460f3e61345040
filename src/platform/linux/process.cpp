// The process's arguments and its signals.

#include <csignal>

#include "platform/platform.h"

namespace ferrovane::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    return args;
}

void loadLibrariesFromSystemFolderOnly() {}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace ferrovane::platform
