// Plays the command prompt for the Ctrl+C tests under Wine. A console program with a console of
// its own, it starts a program the way the command prompt starts a GUI program: with no console
// (Windows attaches none to a GUI program; Wine would attach it to ours unless told not to),
// and with standard output and error going to a file when asked, as `PROGRAM > FILE` does.
// A Ctrl+C for this program (SIGINT to it under Wine) goes on to every process attached to its
// console, as a Ctrl+C typed into a console window does. Ends with the program's exit code.
//
//   prompt.exe [--output FILE] PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<bool> passedOn{false};

BOOL WINAPI onCtrlC(DWORD event) {
    // Sent to the whole console, this program included: passed on once.
    if (event == CTRL_C_EVENT && !passedOn.exchange(true)) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    return TRUE;  // the prompt stays, as cmd.exe does
}

// One argument as the C runtime of the started program reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            slashes++;
        } else {
            out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, L'\\');
    return out + L"\"";
}

int fail(const char* what) {
    std::fprintf(stderr, "prompt: %s (error %lu)\n", what, GetLastError());
    return 255;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int at = 1;
    const wchar_t* output = nullptr;
    if (argc > 2 && std::wstring(argv[1]) == L"--output") {
        output = argv[2];
        at = 3;
    }
    if (at >= argc) {
        std::fprintf(stderr, "usage: prompt.exe [--output FILE] PROGRAM [ARGUMENTS...]\n");
        return 255;
    }
    std::wstring commandLine;
    for (int i = at; i < argc; i++) commandLine += (i > at ? L" " : L"") + quoted(argv[i]);

    // Started from Linux without a terminal, Wine gives us no console: make one.
    FreeConsole();
    if (!AllocConsole()) return fail("couldn't make a console");
    SetConsoleCtrlHandler(onCtrlC, TRUE);

    STARTUPINFOW start{};
    start.cb = sizeof start;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = INVALID_HANDLE_VALUE;
    if (output) {
        file = CreateFileW(output, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail("couldn't make the output file");
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = nullptr;
        start.hStdOutput = file;
        start.hStdError = file;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, output != nullptr, DETACHED_PROCESS, nullptr,
                        nullptr, &start, &process)) {
        return fail("couldn't start the program");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
