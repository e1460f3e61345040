// The data folder's lock on Linux: flock on the lock file.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lock_file.h"

namespace ferrovane::platform {

Result<bool> holdFileLock(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A folder turned read-only still has the lock file of the process that made it.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("couldn't open " + path + ": ", errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd is never closed
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(Error::fromErrno("couldn't lock " + path + ": ", err));
}

}  // namespace ferrovane::platform
