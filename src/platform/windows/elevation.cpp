// Administrator rights on Windows: the process token's elevation, and the shell's "runas",
// which shows the system's elevation prompt and starts the elevated copy.

#include "platform/windows/elevation.h"

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/install.h"

namespace ferrovane::platform {

namespace {

ElevationStandIns& standIns() {
    static ElevationStandIns calls;
    return calls;
}

bool tokenIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

// Starts the program elevated, no owner window, no working folder, a normal window, and
// waits for it: its exit code is ours.
Result<int> runAs(const std::string& program, const std::string& parameters) {
    std::wstring file = widen(program);
    std::wstring params = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return fail(windowsError("", GetLastError()));
    if (info.hProcess == nullptr) return 0;  // handed to a running process: nothing to wait for
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

}  // namespace

void setElevationStandInsForTest(ElevationStandIns calls) { standIns() = std::move(calls); }

bool elevated() { return standIns().elevated ? standIns().elevated() : tokenIsElevated(); }

Result<int> elevate(const std::vector<std::string>& args) {
    const Error refused("Ferrovane needs administrator permission to install");
    auto self = runningExecutable();
    if (!self) return fail(refused);
    std::string parameters = args.empty() ? "install" : windowsCommandLine(args);
    auto code = standIns().runAs ? standIns().runAs(*self, parameters) : runAs(*self, parameters);
    // Declined, or no prompt could be shown: the same words for install and uninstall.
    if (!code) return fail(refused);
    return *code;
}

}  // namespace ferrovane::platform
