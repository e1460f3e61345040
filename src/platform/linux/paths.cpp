// Where our data lives and what this computer is called.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"
#include "platform/program_data.h"

namespace ferrovane::platform {

std::string dataDir() {
    if (std::string forTest = detail::programDataForTest(); !forTest.empty()) {
        return (std::filesystem::path(forTest) / "ferrovane").string();
    }
    // ProgramData stands in for the system-wide data root so tests and a checkout run can
    // keep their data elsewhere; a set but empty variable counts as unset.
    const char* root = std::getenv("ProgramData");
    if (root != nullptr && root[0] != '\0') {
        return (std::filesystem::path(root) / "ferrovane").string();
    }
    return "/var/lib/ferrovane";
}

std::optional<std::string> computerName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    name[sizeof name - 1] = '\0';  // a truncated name need not be terminated
    if (name[0] == '\0') return std::nullopt;
    return std::string(name);
}

Error makePrivateFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return Error::fromErrno("couldn't create the folder " + part + ": ", errno);
        }
    }
    return Error();
}

}  // namespace ferrovane::platform
