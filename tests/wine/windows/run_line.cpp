// Runs one command line exactly as written, the way a deployment tool (Intune, an RMM agent)
// hands msiexec the line an administrator typed: CreateProcess with that text, no shell, no
// quoting added. Wine would quote the arguments of a program started from Linux in its own way,
// which msiexec then reads differently from what a person types.
//
//   run-line.exe "COMMAND LINE"
//
// Ends with the program's exit code (Linux sees its lowest 8 bits: 1603 becomes 67).
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: run-line.exe \"COMMAND LINE\"\n");
        return 255;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, argv[1], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "run-line: couldn't start the command (error %lu)\n", GetLastError());
        return 255;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
