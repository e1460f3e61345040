#include "app/entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/runloop.h"
#include "platform/platform.h"

namespace ferrovane::app {

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe, a copier or browser that hangs up) must give
    // a write error, not end the process. Windows has no such signal: the write just fails.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    if (platform::startedByServiceManager()) {
        // The command line is not looked at: systemd starts the unit with none, and
        // whatever is there must not turn the service into a command.
        platform::runService(run);
        return 0;
    }
    setupOutput();
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    return dispatch(args);
}

}  // namespace ferrovane::app
