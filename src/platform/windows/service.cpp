// Running on Windows. The console stops on Ctrl+C, Ctrl+Break and the closing of its window,
// as cleanly as the service stops. The Windows service itself (its dispatcher and handler)
// comes with the service installer: until then this build runs only in the foreground.

#include "platform/platform.h"
#include "platform/run_thread.h"
#include "platform/windows/win32.h"

namespace ferrovane::platform {

// No build of this program registers the service yet, so no service manager started it.
bool startedByServiceManager() { return false; }

// Never called while startedByServiceManager is false; ends the process as a failed start.
int runService(const std::function<void(StopSignal)>&) { return 1; }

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
