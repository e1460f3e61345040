// The process's arguments, its signals and where its DLLs come from, on Windows.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <shellapi.h>

#include "platform/platform.h"

namespace ferrovane::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);  // the ANSI forms are better than none
        return args;
    }
    for (int i = 1; i < count; i++) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

void loadLibrariesFromSystemFolderOnly() {
    // Also for what the DLLs loaded from there load in turn.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Windows raises no signal for a write to a closed pipe or socket: the write fails.
void ignoreBrokenPipes() {}

}  // namespace ferrovane::platform
