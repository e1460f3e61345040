// The service side of the seam: systemd starts the unit as Type=notify and tells us so
// through NOTIFY_SOCKET and SYSTEMD_EXEC_PID; a stop request arrives as SIGTERM (SIGINT when
// run by hand). The console takes the same stop requests (Ctrl+C) without talking to systemd.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/run_thread.h"

namespace ferrovane::platform {

bool startedByServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0') return false;
    // Both are inherited by whatever the unit's process starts (a management agent's
    // commands, a shell inside a container); systemd names the one process it started.
    const char* pid = std::getenv("SYSTEMD_EXEC_PID");
    return pid != nullptr && std::string_view(pid) == std::to_string(getpid());
}

namespace {

enum class Notify { systemd, nobody };

// Runs `run` until SIGTERM or SIGINT. The service and the console stop the same way.
int runUntilStopRequest(const std::function<void(StopSignal)>& run, Notify notify) {
    // Block the stop signals before any thread exists, so every thread inherits the mask
    // and the one sigwait below is the only place they are taken. Whoever started us may
    // have left them ignored (a background job of a script ignores SIGINT): a stop request
    // must still be one, so their handling is reset too.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);

    return runOnItsOwnThread(run, StopSignal(), [&] {
        if (notify == Notify::systemd) sd_notify(0, "READY=1");
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        if (notify == Notify::systemd) sd_notify(0, "STOPPING=1");
    });
}

}  // namespace

int runService(const std::function<void(StopSignal)>& run, const std::function<bool()>& mayStart) {
    if (!mayStart()) return 1;
    return runUntilStopRequest(run, Notify::systemd);
}

int runConsole(const std::function<void(StopSignal)>& run) { return runUntilStopRequest(run, Notify::nobody); }

}  // namespace ferrovane::platform
