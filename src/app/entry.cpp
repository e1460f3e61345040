#include "app/entry.h"

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/runloop.h"
#include "platform/platform.h"

namespace ferrovane::app {

int main(int argc, char** argv) {
    // First: no DLL may be loaded from the program's folder.
    platform::loadLibrariesFromSystemFolderOnly();
    platform::ignoreBrokenPipes();

    if (platform::startedByServiceManager()) {
        // The command line is not looked at: the service manager starts us with whatever
        // arguments, and they must not turn the service into a command.
        platform::runService(run);
        return 0;
    }
    setupOutput();
    return dispatch(platform::commandLineArgs(argc, argv));
}

}  // namespace ferrovane::app
