// Running on Windows: as the Windows service Ferrovane, for the service control manager, or
// in the foreground of a console, which stops on Ctrl+C, Ctrl+Break and the closing of its
// window as cleanly as the service stops.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/run_thread.h"
#include "platform/windows/access.h"

namespace ferrovane::platform {

namespace {

// The name of a process's program file ("services.exe"), or nothing when the process is
// not in the list.
std::optional<std::wstring> programName(const std::vector<PROCESSENTRY32W>& processes, DWORD pid) {
    for (const auto& p : processes) {
        if (p.th32ProcessID == pid) return std::wstring(p.szExeFile);
    }
    return std::nullopt;
}

}  // namespace

// The service control manager is services.exe, and it is the parent of every service
// process it starts; nothing else runs as services.exe's child. The list of processes says
// so without opening any of them (which a service's account may not do to services.exe).
// The other way to ask, StartServiceCtrlDispatcherW, is the call that runs the service: a
// command line would have to call it first and wait for it to fail, before it has a
// console to write to (under Wine that takes 10 seconds). A process only pretending to be
// services.exe makes us call the dispatcher, which then fails: the process ends quietly.
bool startedByServiceManager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    std::vector<PROCESSENTRY32W> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        processes.push_back(entry);
    }
    CloseHandle(snapshot);

    DWORD parent = 0;
    for (const auto& p : processes) {
        if (p.th32ProcessID == GetCurrentProcessId()) parent = p.th32ParentProcessID;
    }
    auto name = programName(processes, parent);
    return parent != 0 && name &&
           CompareStringOrdinal(name->c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

namespace {

// How long a stop may take: `run` gets 10 seconds, and the process ends right after.
constexpr DWORD stopWaitHint = 12000;

// What the service last told the service control manager. The handler runs on the
// dispatcher's thread, the rest on the service's own: both report.
class ServiceStatus {
public:
    bool registerHandler(LPHANDLER_FUNCTION_EX handler) {
        std::lock_guard lock(mu_);
        handle_ = RegisterServiceCtrlHandlerExW(serviceName, handler, nullptr);
        return handle_ != nullptr;
    }

    void report(DWORD state, DWORD waitHint = 0, DWORD serviceExitCode = 0) {
        std::lock_guard lock(mu_);
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        // Stop and shutdown while running, and nothing else: no pause, no parameters.
        status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status_.dwWin32ExitCode = serviceExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
        status_.dwServiceSpecificExitCode = serviceExitCode;
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = waitHint;
        SetServiceStatus(handle_, &status_);
    }

    // An interrogation is answered with the status as it is.
    void reportAgain() {
        std::lock_guard lock(mu_);
        SetServiceStatus(handle_, &status_);
    }

    // A stop or shutdown request: reported as pending at once, carried out by the service's
    // thread.
    void requestStop() {
        report(SERVICE_STOP_PENDING, stopWaitHint);
        stopRequested_.close();
    }
    void waitForStopRequest() const { stopRequested_.wait(); }

private:
    std::mutex mu_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    SERVICE_STATUS status_{};
    StopSignal stopRequested_;
};

ServiceStatus& serviceStatus() {
    static ServiceStatus* status = new ServiceStatus();  // never destroyed: threads report until the end
    return *status;
}

const std::function<void(StopSignal)>* serviceBody = nullptr;
const std::function<bool()>* serviceMayStart = nullptr;

DWORD WINAPI onServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            serviceStatus().requestStop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            serviceStatus().reportAgain();
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service's own thread, started by the dispatcher: `run` on a thread of its own until
// a stop request, then at most 10 seconds for it, and the process ends once the stop is
// reported.
void WINAPI serviceMain(DWORD, LPWSTR*) {
    ServiceStatus& status = serviceStatus();
    if (!status.registerHandler(onServiceControl)) return;
    status.report(SERVICE_START_PENDING);
    if (!(*serviceMayStart)()) {
        status.report(SERVICE_STOPPED, 0, 1);
        return;
    }
    int code = runOnItsOwnThread(
        *serviceBody, StopSignal(),
        [&] {
            status.report(SERVICE_RUNNING);
            status.waitForStopRequest();
        },
        [&] { status.report(SERVICE_STOPPED); });
    // No thread for `run`: a failed start, which the recovery actions answer with a restart.
    status.report(SERVICE_STOPPED, 0, static_cast<DWORD>(code));
}

}  // namespace

int runService(const std::function<void(StopSignal)>& run, const std::function<bool()>& mayStart) {
    serviceBody = &run;
    serviceMayStart = &mayStart;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(serviceName), serviceMain}, {nullptr, nullptr}};
    // Returns once the service has reported that it stopped (or at once when no service
    // control manager started us). The service's thread may still be ending the process:
    // no exit handlers or static destructors under it.
    StartServiceCtrlDispatcherW(table);
    std::fflush(nullptr);
    std::_Exit(0);
}

namespace {

StopSignal& consoleStop() {
    static StopSignal stop;
    return stop;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            consoleStop().close();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process as soon as this returns. Wait here instead: the main
            // thread gives `run` its time and then ends the process itself, unless Windows
            // runs out of patience first (a few seconds).
            consoleStop().close();
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

int runConsole(const std::function<void(StopSignal)>& run) {
    // Whoever started us may have left Ctrl+C ignored (a new process group): a stop request
    // must still be one.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return runOnItsOwnThread(run, consoleStop(), [] { consoleStop().wait(); });
}

}  // namespace ferrovane::platform
