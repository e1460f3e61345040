// One Ferrovane per data folder: a lock on a file in it, held until the process ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace ferrovane::platform {

Result<bool> lockDataFolder(const std::string& dir) {
    // A second run in the same process (tests) finds its own lock: a new descriptor of the
    // same file would be refused by it.
    static std::mutex mu;
    static std::map<std::string, int> held;
    std::lock_guard lock(mu);
    if (held.count(dir)) return true;

    std::string path = dir + "/" + dataLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A folder turned read-only still has the lock file of the process that made it.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("couldn't open " + path + ": ", errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held[dir] = fd;  // never closed: the lock goes with the process
        return true;
    }
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(Error::fromErrno("couldn't lock " + path + ": ", err));
}

}  // namespace ferrovane::platform
