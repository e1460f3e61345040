#pragma once
// Installing Ferrovane as the system's service, updating it in place, and removing it.

#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "common/error.h"
#include "store/config.h"

namespace ferrovane::app {

// Installs or updates the service with the options. `args` are the process's arguments
// after the program name, passed on when the work has to be done with administrator rights
// by an elevated copy; its exit code is then returned. 0 after an install done here.
Result<int> install(const installOptions& options, const std::vector<std::string>& args);
// Removes the service and the firewall rule; with `purge` also the data folder. Returns
// the exit code as install does.
Result<int> uninstall(bool purge, const std::vector<std::string>& args);

// The lines shown after an install: what runs where, how copiers reach it, where alerts go,
// a firewall warning when the rule could not be added, and what to do next.
std::string installSummary(bool existed, const Error& firewall, const store::Config& config);

// The program folder (/opt/ferrovane unless ProgramFiles names another root; on Windows
// %ProgramFiles%\Ferrovane).
std::string installDir();

// Whether this process may install, and the elevated copy that does the work when it may
// not: a test puts its own answers in. An empty member keeps the platform's call
// (platform/install.h).
struct RightsCalls {
    std::function<bool()> elevated;
    std::function<Result<int>(const std::vector<std::string>& args)> elevate;
};
void setRightsCallsForTest(RightsCalls calls);

}  // namespace ferrovane::app
