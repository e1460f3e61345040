// The parts of platform/files.h that are the same on both platforms.

#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/files_shared.h"

namespace ferrovane::platform {

namespace {

struct DiskSpace {
    std::mutex mu;
    bool limited = false;
    int64_t left = 0;
    std::function<void()> whenFull;
};
DiskSpace& diskSpace() {
    static DiskSpace* space = new DiskSpace();  // never destroyed: writes may come late
    return *space;
}

// The test's watcher of file steps; `watching` spares the lock while there is none.
std::mutex watcherMu;
std::function<Error(const FileStep&)> watcher;  // guarded by watcherMu
std::atomic<bool> watching{false};

}  // namespace

namespace detail {

Error stepDone(FileStep step) {
    if (!watching) return Error();
    std::function<Error(const FileStep&)> watch;
    {
        std::lock_guard lock(watcherMu);
        watch = watcher;
    }
    return watch ? watch(step) : Error();
}

size_t writableBytes(size_t want) {
    DiskSpace& space = diskSpace();
    std::lock_guard lock(space.mu);
    if (!space.limited) return want;
    size_t allowed = space.left < 0 ? 0 : std::min<size_t>(want, static_cast<size_t>(space.left));
    space.left -= static_cast<int64_t>(allowed);
    return allowed;
}

void diskFilled() {
    std::function<void()> run;
    {
        DiskSpace& space = diskSpace();
        std::lock_guard lock(space.mu);
        run = std::move(space.whenFull);
        space.whenFull = nullptr;
    }
    if (run) run();
}

}  // namespace detail

void setDiskSpaceForTest(int64_t bytes, std::function<void()> whenFull) {
    DiskSpace& space = diskSpace();
    std::lock_guard lock(space.mu);
    space.limited = bytes >= 0;
    space.left = bytes;
    space.whenFull = std::move(whenFull);
}

void watchFileStepsForTest(std::function<Error(const FileStep&)> watch) {
    std::lock_guard lock(watcherMu);
    watching = static_cast<bool>(watch);
    watcher = std::move(watch);
}

Error linkOrCopy(const std::string& from, const std::string& to) {
    (void)removeFile(to);  // a copy left by a crash
    if (!detail::makeLink(from, to)) return Error();
    return copyFile(from, to, ViaTemp::no);
}

Error moveFile(const std::string& from, const std::string& to) {
    Error err = renameFile(from, to, Replace::yes);
    if (!err || err.code() != EXDEV) return err;
    if (Error copied = copyFile(from, to, ViaTemp::no)) return copied;
    (void)removeFile(from);
    return Error();
}

}  // namespace ferrovane::platform
