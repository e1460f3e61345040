// Plays a Ferrovane service that doesn't stop when asked (one that hangs, or that Windows
// won't let stop), registered under the service's name in its place. While the file its
// argument names exists it reports running and accepts no stop request; once the file is gone
// it accepts them again and stops when asked.
//
//   stubborn-service.exe FILE
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE handle = nullptr;
HANDLE stopRequested = nullptr;
const wchar_t* holdFile = L"";

void report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    SetServiceStatus(handle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) SetEvent(stopRequested);
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    handle = RegisterServiceCtrlHandlerExW(L"Ferrovane", onControl, nullptr);
    if (handle == nullptr) return;
    report(SERVICE_RUNNING, 0);
    while (GetFileAttributesW(holdFile) != INVALID_FILE_ATTRIBUTES) Sleep(100);
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    WaitForSingleObject(stopRequested, INFINITE);
    report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    holdFile = argv[1];
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"Ferrovane"), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
