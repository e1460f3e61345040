/*
 * Changes mounts through direct Linux calls and reports a failed mount as text built from errno
 * instead of throwing. The process first takes a mount namespace of its own; each mount made after
 * that is held by a value that can be moved but not copied, and a non-empty path in it means there
 * is something to unmount. Filling a disk stands apart from this: it needs only a folder, and
 * suits one on a small tmpfs.
 */
#include "support/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ferrovane::testing {

std::string enterPrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Without this, mounts made here would show in the namespace we came from.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making mounts private: ") + std::strerror(errno);
    }
    return "";
}

Mount Mount::tmpfs(const std::filesystem::path& at, uint64_t bytes) {
    Mount m;
    // The size is in plain bytes: 1 MiB gives "size=1048576,mode=0755".
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        m.error_ = "mounting a tmpfs on " + at.string() + ": " + std::strerror(errno);
    } else {
        m.at_ = at;
    }
    return m;
}

Mount Mount::readOnly(const std::filesystem::path& at) {
    Mount m;
    if (mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m.error_ = "bind-mounting " + at.string() + ": " + std::strerror(errno);
        return m;
    }
    // The read-only flag has no effect while a bind mount is being made, so a second call sets it.
    // MS_BIND limits the change to this mount; the file system beneath stays writable elsewhere.
    if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        m.error_ = "making " + at.string() + " read-only: " + std::strerror(errno);
        // at_ is still empty, so the destructor would not undo the first step.
        umount2(at.c_str(), MNT_DETACH);
        return m;
    }
    m.at_ = at;
    return m;
}

Mount::~Mount() { undo(); }

Mount::Mount(Mount&& other) noexcept : at_(std::move(other.at_)), error_(std::move(other.error_)) {
    // A moved-from path has no promised value; cleared, it can't unmount what the new owner holds.
    other.at_.clear();
}

Mount& Mount::operator=(Mount&& other) noexcept {
    if (this != &other) {
        undo();
        at_ = std::move(other.at_);
        error_ = std::move(other.error_);
        other.at_.clear();
    }
    return *this;
}

void Mount::undo() {
    if (at_.empty()) return;
    umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
}

uint64_t fillDisk(const std::filesystem::path& dir, const std::string& name) {
    std::string path = (dir / name).string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> block(64 * 1024, 'f');
    uint64_t written = 0;
    size_t size = block.size();
    // Big blocks first, then ever smaller ones, so the last free bytes are taken too.
    while (size > 0) {
        ssize_t n = write(fd, block.data(), size);
        if (n > 0) {
            written += static_cast<uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Each refusal halves the size, from 65536 down to 1 and then 0, so an error that
            // lasts also ends the loop, after 17 refusals in a row.
            size /= 2;
        }
    }
    fsync(fd);
    close(fd);
    return written;
}

}  // namespace ferrovane::testing
