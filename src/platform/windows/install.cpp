// The operating system's side of installing on Windows. The Windows service, its firewall
// rule and the elevation prompt come with the service installer, which this build does not
// have yet: every step that would install, remove or elevate says so and changes nothing.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <shellapi.h>

#include "platform/install.h"
#include "platform/platform.h"
#include "platform/windows/access.h"

namespace ferrovane::platform {

namespace {

Error installerMissing() {
    return Error(std::string("The Windows service installer is not part of this build of Ferrovane yet, so nothing was "
                             "installed, removed or changed. Meanwhile, run ") +
                 exeName + " console in a command prompt: Ferrovane then works until that window is closed.");
}

}  // namespace

bool elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

Result<int> elevate(const std::vector<std::string>&) { return fail(installerMissing()); }

// Windows has no package manager that owns program files.
std::optional<std::string> owningPackage(const std::string&) { return std::nullopt; }

Result<std::string> ownProgramFile() { return runningExecutable(); }

Error connectServiceManager() { return installerMissing(); }

bool serviceExists() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS);
    bool exists = service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return exists;
}

Error stopService() { return installerMissing(); }

Result<bool> createService() { return fail(installerMissing()); }

Error enableService() { return installerMissing(); }

Error startService(bool) { return installerMissing(); }

// Reached only once connectServiceManager has succeeded, which it does not in this build.
void removeService() {}

// NT SERVICE\Ferrovane is a virtual account: Windows makes it with the service.
Error ensureServiceUser() { return Error(); }

Error giveDataToServiceUser(const std::string&) { return installerMissing(); }

// What this process makes in the data folder takes the folder's inheritable access list,
// which already admits the service's account.
Error actForServiceUserOnData(const std::string&) { return Error(); }

Error addFirewallRule() { return installerMissing(); }

// Reached only once connectServiceManager has succeeded, which it does not in this build.
void removeFirewallRule() {}

// The system's URL handler opens the address in the user's default browser.
void openBrowser(const std::string& url) {
    std::wstring arguments = L"url.dll,FileProtocolHandler " + widen(url);
    ShellExecuteW(nullptr, L"open", L"rundll32.exe", arguments.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace ferrovane::platform
