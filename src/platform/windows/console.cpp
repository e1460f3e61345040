// The command line's console on Windows. Ferrovane.exe is a GUI program, so a double-click
// opens no console window; from a command prompt it borrows the prompt's console.

#include "platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/windows/win32.h"

namespace ferrovane::platform {

void writeText(std::FILE* stream, std::string_view text) {
    std::fflush(stream);
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    // Line ends as the C runtime writes them to a console.
    std::string lines;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
        lines += text[i];
    }
    std::wstring wide = widen(lines);
    for (size_t at = 0; at < wide.size();) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
        if (!WriteConsoleW(handle, wide.data() + at, chunk, &written, nullptr) || written == 0) return;
        at += written;
    }
}

bool haveStandardOutput() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN;
}

bool attachParentConsole() {
    // Refused with "access denied" when we already have a console (one we were started
    // with but given no handles to): that one will do.
    bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!attached && GetLastError() != ERROR_ACCESS_DENIED) return false;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        if (attached) FreeConsole();
        return false;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    SetStdHandle(STD_ERROR_HANDLE, console);
    // The C runtime (msvcrt) set up stdout and stderr at start, when there were no handles,
    // and marked them as having no descriptor (-2), which freopen refuses under Wine. So its
    // descriptors 1 and 2 are made to lead to the console, and the two streams to use them.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
    if (fd < 0 || _dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) return false;
    stdout->_file = 1;
    stderr->_file = 2;
    return true;
}

bool inSessionZero() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
    return session == 0;
}

void showMessage(const std::string& text) { MessageBoxW(nullptr, widen(text).c_str(), L"Ferrovane", MB_OK); }

}  // namespace ferrovane::platform
