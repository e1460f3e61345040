#include "app/entry.h"

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/runloop.h"
#include "platform/install.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::app {

namespace {

// The event-log record of a service that refused its data folder.
constexpr int dataFolderRefusedEventID = 3;

// The service keeps the sign-in and the scans in its data folder, which may have been deleted
// while it was stopped and made again by another local user (anyone may make folders in
// ProgramData): such a folder, or one that leads elsewhere, is refused as install and the
// console refuse it. What to do goes to the event log, since the folder's own log can't be
// trusted.
bool dataFolderTrusted() {
    Error refused = platform::checkDataFolder(store::dataDir(), platform::DataFolderUser::service);
    if (!refused) return true;
    store::eventSink("error", dataFolderRefusedEventID, "Ferrovane didn't start: " + refused.text());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // First: no DLL may be loaded from the program's folder.
    platform::loadLibrariesFromSystemFolderOnly();
    platform::ignoreBrokenPipes();

    if (platform::startedByServiceManager()) {
        // The command line is not looked at: the service manager starts us with whatever
        // arguments, and they must not turn the service into a command.
        return platform::runService(run, dataFolderTrusted);
    }
    setupOutput();
    return dispatch(platform::commandLineArgs(argc, argv));
}

}  // namespace ferrovane::app
