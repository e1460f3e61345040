// Plays the command prompt for the Ctrl+C tests under Wine. A console program with a console of
// its own, it starts a program the way the command prompt starts a GUI program: with no console
// (Windows attaches none to a GUI program; Wine would attach it to ours unless told not to),
// and with standard output and error going to a file when asked, as `PROGRAM > FILE` does.
// A Ctrl+C for this program (SIGINT to it under Wine) goes on to every process attached to its
// console, as a Ctrl+C typed into a console window does. With --screen, what the console window
// shows once the program has ended is written to a file, in UTF-8, a line for each of its rows
// (under Wine that needs a terminal, whose console it then is). Ends with the program's exit code.
//
//   prompt.exe [--output FILE] [--screen FILE] PROGRAM [ARGUMENTS...]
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

// The console's rows up to the cursor, without the spaces that fill them, as UTF-8 lines.
bool saveScreen(const wchar_t* path) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return false;
    std::wstring text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; row++) {
        std::wstring line(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(console, line.data(), info.dwSize.X, COORD{0, row}, &read);
        line.resize(read);
        line.erase(line.find_last_not_of(L' ') + 1);
        text += line + L"\n";
    }
    CloseHandle(console);
    int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    CloseHandle(file);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int at = 1;
    const wchar_t* output = nullptr;
    const wchar_t* screen = nullptr;
    for (; at + 1 < argc; at += 2) {
        std::wstring option = argv[at];
        if (option == L"--output") {
            output = argv[at + 1];
        } else if (option == L"--screen") {
            screen = argv[at + 1];
        } else {
            break;
        }
    }
    if (at >= argc) {
        std::fprintf(stderr, "usage: prompt.exe [--output FILE] [--screen FILE] PROGRAM [ARGUMENTS...]\n");
        return 255;
    }
    std::wstring commandLine;
    for (int i = at; i < argc; i++) commandLine += (i > at ? L" " : L"") + quoted(argv[i]);

    // Started from Linux without a terminal, Wine gives us no console: make one. On a terminal,
    // Wine's console is that terminal, and it stays (the only one whose rows can be read back).
    CONSOLE_SCREEN_BUFFER_INFO given{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &given)) {
        FreeConsole();
        if (!AllocConsole()) return fail("couldn't make a console");
    }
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
    if (screen && !saveScreen(screen)) return fail("couldn't save what the console shows");
    return static_cast<int>(code);
}
