// The Windows service Ferrovane in the service control manager: created, configured,
// started, stopped and deleted by the installer.
//
// It runs as its own virtual account, NT SERVICE\Ferrovane, not as LocalSystem: a program
// that parses what anybody on the local network sends it must not hold the whole machine.
// Windows gives that account the service's own SID (used by the data folder's access list),
// the groups every service has (Users, Authenticated Users, SERVICE), network access as the
// computer, and, as required here, no privilege but traversing folders
// (SeChangeNotifyPrivilege). That is all it needs: its data folder admits it, listening on
// any port needs no privilege on Windows, machine-scope data protection, the Application
// event log, the registry's media types, the certificate store and outgoing connections are
// open to every service account.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/install.h"
#include "platform/windows/access.h"

namespace ferrovane::platform {

namespace {

// A service control manager handle, closed when it goes.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() {
        if (h_ != nullptr) CloseServiceHandle(h_);
    }
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

constexpr DWORD managerAccess = SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;
constexpr const wchar_t* displayName = L"Ferrovane";
constexpr const wchar_t* description =
    L"Forwards scan-to-email from office copiers to Microsoft 365. Setup: http://localhost:2526";

ScHandle openManager() { return ScHandle(OpenSCManagerW(nullptr, nullptr, managerAccess)); }

ScHandle openService(DWORD access) {
    ScHandle manager = openManager();
    if (!manager) return ScHandle();
    return ScHandle(OpenServiceW(manager.get(), serviceName, access));
}

std::wstring accountName() { return std::wstring(L"NT SERVICE\\") + serviceName; }

std::optional<SERVICE_STATUS_PROCESS> query(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
        return std::nullopt;
    }
    return status;
}

// Up to 20 queries half a second apart (about 10 seconds), ending early when a query fails
// or the service has stopped. Then, so that its program file can be replaced, up to 5
// seconds more for its process to end.
void waitStopped(SC_HANDLE service, HANDLE process) {
    for (int i = 0; i < 20; i++) {
        auto status = query(service);
        if (!status || status->dwCurrentState == SERVICE_STOPPED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (process != nullptr) WaitForSingleObject(process, 5000);
}

// Sends the stop control and waits for the service to stop. The error says why it did not:
// the stop was refused, or it still ran after the wait.
Error stopAndWait(SC_HANDLE service) {
    auto status = query(service);
    if (!status) return windowsError("", GetLastError());
    if (status->dwCurrentState == SERVICE_STOPPED) return Error();
    HANDLE process = status->dwProcessId != 0 ? OpenProcess(SYNCHRONIZE, FALSE, status->dwProcessId) : nullptr;
    SERVICE_STATUS ignored{};
    Error refused;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
        DWORD err = GetLastError();
        // Not running any more, or busy starting or stopping: the wait tells.
        if (err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            refused = windowsError("it refused to stop: ", err);
        }
    }
    if (!refused) waitStopped(service, process);
    if (process != nullptr) CloseHandle(process);
    if (refused) return refused;
    status = query(service);
    if (status && status->dwCurrentState != SERVICE_STOPPED) return Error("it was still running after 10 seconds");
    return Error();
}

}  // namespace

Error connectServiceManager() {
    if (!openManager()) return windowsError("couldn't open Windows services: ", GetLastError());
    return Error();
}

bool serviceExists() {
    ScHandle manager = openManager();
    if (!manager) return false;
    ScHandle service(OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_STATUS));
    return service || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

Error stopService() {
    ScHandle service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) return windowsError("", GetLastError());
    return stopAndWait(service.get());
}

Result<bool> createService() {
    ScHandle manager = openManager();
    if (!manager) return fail(windowsError("", GetLastError()));
    if (ScHandle existing{OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_STATUS)}) return false;
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return fail(windowsError("", GetLastError()));

    std::wstring command = L"\"" + widen(installedExecutable()) + L"\"";
    std::wstring account = accountName();
    // A virtual account has no password: Windows manages it.
    ScHandle service(CreateServiceW(manager.get(), serviceName, displayName, SERVICE_CHANGE_CONFIG,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                    command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
    if (!service) return fail(windowsError("", GetLastError()));
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    return true;
}

// Created with automatic start: nothing more to turn on.
Error enableService() { return Error(); }

// Errors are ignored: a system that keeps none of these still runs the service.
void refreshServiceSettings() {
    // Restart actions need the right to start the service.
    ScHandle service = openService(SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!service) return;
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 120000}};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = 86400;  // a day without failures starts the count again
    actions.cActions = 3;
    actions.lpsaActions = restarts;
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
    // Also when the service reports that it stopped with an error (a start that failed), not
    // only when its process ends without reporting.
    SERVICE_FAILURE_ACTIONS_FLAG alsoErrors{TRUE};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &alsoErrors);
    // The account's own SID in its token, which the data folder's access list names.
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
    // Every privilege a service account would have (impersonation, global objects, ...) is
    // taken out of its token but this one, which every process has.
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required);
}

Error startService(bool) {
    ScHandle service = openService(SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) return windowsError("", GetLastError());
    // While the service control manager starts the automatic services (after boot), it
    // answers that its database is locked: that passes.
    for (int attempt = 0; !StartServiceW(service.get(), 0, nullptr); attempt++) {
        DWORD err = GetLastError();
        if (err == ERROR_SERVICE_ALREADY_RUNNING) return Error();
        if (err != ERROR_SERVICE_DATABASE_LOCKED || attempt == 20) return windowsError("", err);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Started means it reported running; a service that stops instead did not start.
    for (int i = 0; i < 20; i++) {
        auto status = query(service.get());
        if (!status || status->dwCurrentState == SERVICE_RUNNING) return Error();
        if (status->dwCurrentState == SERVICE_STOPPED) {
            if (status->dwWin32ExitCode == NO_ERROR) return Error("it stopped as soon as it started");
            if (status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
                return Error(format("it stopped as soon as it started, with exit code %lu",
                                    status->dwServiceSpecificExitCode));
            }
            return windowsError("it stopped as soon as it started: ", status->dwWin32ExitCode);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return Error();
}

void removeService() {
    ScHandle service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) return;
    (void)stopAndWait(service.get());  // deleted all the same: it goes once it stops
    DeleteService(service.get());
}

}  // namespace ferrovane::platform
