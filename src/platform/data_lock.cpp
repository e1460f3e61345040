// One Ferrovane per data folder: a lock on a file in it, held until the process ends.

#include <mutex>
#include <set>

#include "platform/lock_file.h"
#include "platform/platform.h"

namespace ferrovane::platform {

Result<bool> lockDataFolder(const std::string& dir) {
    // A second run in the same process (tests) finds its own lock: a new handle of the same
    // file would be refused by it.
    static std::mutex mu;
    static std::set<std::string> held;
    std::lock_guard lock(mu);
    if (held.count(dir)) return true;
    auto locked = holdFileLock(dir, dataLockName);
    if (locked && *locked) held.insert(dir);
    return locked;
}

}  // namespace ferrovane::platform
