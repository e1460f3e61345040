// The file work of platform/files.h on Linux: POSIX calls, fsync where durability is
// promised, fsync of the folder for its entries.

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/files_shared.h"

namespace ferrovane::platform {

namespace {

Error failure(const std::string& what, const std::string& path, int err) {
    return Error::fromErrno("couldn't " + what + " " + path + ": ", err);
}

mode_t modeOf(Access access) { return access == Access::program ? 0755 : 0600; }

// Writes all of `data`; 0 or the errno of the failure. A test's small disk takes only what
// fits, then fails with ENOSPC.
int writeAll(int fd, std::string_view data) {
    size_t allowed = detail::writableBytes(data.size());
    std::string_view part = data.substr(0, allowed);
    while (!part.empty()) {
        ssize_t n = ::write(fd, part.data(), part.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        part.remove_prefix(static_cast<size_t>(n));
    }
    if (allowed < data.size()) {
        detail::diskFilled();
        return ENOSPC;
    }
    return 0;
}

// Gives the open file the mode of `access` where the umask or an older file left another;
// the errno of a failure, else 0.
int giveMode(int fd, Access access) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == modeOf(access)) return 0;
    return ::fchmod(fd, modeOf(access)) == 0 ? 0 : errno;
}

// Opens `path` for writing with `flags` added and gives it the mode of `access`, also when
// it was there already (a file left by a crash keeps its old mode otherwise). Never follows
// a symbolic link at `path`.
Result<int> openForWriting(const std::string& path, Access access, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, modeOf(access));
    if (fd < 0) return fail(failure("create", path, errno));
    if (int err = giveMode(fd, access)) {
        ::close(fd);
        // Only a file this call made is removed; one that was there is not ours to take.
        if (flags & O_EXCL) ::unlink(path.c_str());
        return fail(failure("set the permissions of", path, err));
    }
    return fd;
}

// Creates `path`, failing with EEXIST when the name is taken, whatever took it. The file is
// made without a name in its folder (O_TMPFILE) and then given one (a link through /proc),
// so the folder's lock is held only to add the name: with O_CREAT, ext4 also looks for a free
// inode while holding it, and sessions creating scans at once queue up behind each other.
// Where that way is not there (a file system without O_TMPFILE, no /proc), O_CREAT | O_EXCL.
Result<int> createExclusive(const std::string& path, Access access) {
    int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, modeOf(access));
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(failure("create", path, errno));
        return openForWriting(path, access, O_EXCL);
    }
    if (int err = giveMode(fd, access)) {
        ::close(fd);
        return fail(failure("set the permissions of", path, err));
    }
    char unnamed[32];
    std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", fd);
    // A link never replaces anything at `path`, nor follows a symbolic link there.
    if (::linkat(AT_FDCWD, unnamed, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EEXIST) return fail(failure("create", path, err));
        // Any other failure: the plain way fails the same, with its own words, or works.
        return openForWriting(path, access, O_EXCL);
    }
    return fd;
}

// Syncs and closes; the first failure wins.
int syncAndClose(int fd) {
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Fills a new version of `path` through `fill`, syncs it and puts it in place (see
// writeFile). `fill` writes to the descriptor and names the failure.
template <class Fill>
Error writeWhole(const std::string& path, ViaTemp via, Access access, Fill fill) {
    std::string target = via == ViaTemp::yes ? path + ".tmp" : path;
    auto fd = openForWriting(target, access, O_TRUNC);
    if (!fd) return fd.error();
    Error err = fill(*fd, target);
    if (err) {
        ::close(*fd);
    } else if (int e = syncAndClose(*fd)) {
        err = failure("write", target, e);
    } else {
        err = detail::stepDone({FileStep::Kind::fileSynced, target, ""});
    }
    if (!err && via == ViaTemp::yes) {
        if (::rename(target.c_str(), path.c_str()) != 0) {
            err = failure("replace", path, errno);
        } else {
            err = detail::stepDone({FileStep::Kind::renamed, path, target});
        }
    }
    if (err) ::unlink(target.c_str());
    return err;
}

}  // namespace

namespace detail {

Error makeLink(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return failure("link " + from + " to", to, errno);
    return Error();
}

}  // namespace detail

std::string joinPath(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(failure("open", path, errno));
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(failure("read", path, err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<FileEnd> readFileEnd(const std::string& path, int64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(failure("open", path, errno));
    if (limit < 0) limit = 0;
    int64_t start = 0;
    int64_t want = -1;  // unknown size: read to the end
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (st.st_size > limit) start = st.st_size - limit;
        want = st.st_size - start;
    }
    FileEnd out;
    out.whole = start == 0;
    if (want > 0) out.bytes.reserve(static_cast<size_t>(want));
    char buf[65536];
    int64_t offset = start;
    while (want < 0 || static_cast<int64_t>(out.bytes.size()) < want) {
        size_t chunk = sizeof buf;
        if (want >= 0) chunk = std::min<size_t>(chunk, static_cast<size_t>(want - static_cast<int64_t>(out.bytes.size())));
        ssize_t n = ::pread(fd, buf, chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what was read
        out.bytes.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    ::close(fd);
    return out;
}

Error writeFile(const std::string& path, std::string_view bytes, ViaTemp via, Access access) {
    return writeWhole(path, via, access, [&](int fd, const std::string& target) {
        if (int err = writeAll(fd, bytes)) return failure("write", target, err);
        return Error();
    });
}

Error copyFile(const std::string& from, const std::string& to, ViaTemp via, Access access) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failure("open", from, errno);
    Error err = writeWhole(to, via, access, [&](int out, const std::string& target) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failure("read", from, errno);
            if (n == 0) return Error();
            if (int e = writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) return failure("write", target, e);
        }
    });
    ::close(in);
    return err;
}

Error renameFile(const std::string& from, const std::string& to, Replace replace) {
    if (replace == Replace::yes) {
        if (::rename(from.c_str(), to.c_str()) != 0) return failure("rename " + from + " to", to, errno);
        return detail::stepDone({FileStep::Kind::renamed, to, from});
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return failure("rename " + from + " to", to, errno);
        // A file system without that kind of rename: a new link fails on a taken name too.
        if (::link(from.c_str(), to.c_str()) != 0) return failure("rename " + from + " to", to, errno);
        ::unlink(from.c_str());
    }
    return detail::stepDone({FileStep::Kind::renamed, to, from});
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return failure("remove", path, errno);
    return Error();
}

Error syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure("open", dir, errno);
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return failure("sync", dir, err);
    return detail::stepDone({FileStep::Kind::folderSynced, dir, ""});
}

Error makeProgramFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return failure("create the folder", part, errno);
    }
    return Error();
}

Result<EntryKind> entryKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::none;
        return fail(failure("look at", path, errno));
    }
    return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::file;
}

Result<int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(failure("look at", path, errno));
    return static_cast<int64_t>(st.st_size);
}

Result<std::vector<std::string>> namesEndingIn(const std::string& dir, std::string_view suffix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(failure("list", dir, errno));
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) break;
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name.size() <= suffix.size()) continue;
        if (name.substr(name.size() - suffix.size()) == suffix) out.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail(failure("list", dir, err));
    return out;
}

Result<FileID> fileID(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(failure("look at", path, errno));
    return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FolderState> folderState(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(failure("look at", dir, errno));
    return FolderState{FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int64_t fileSystemNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Result<NewFile> NewFile::create(const std::string& path, Access access) {
    auto fd = createExclusive(path, access);
    if (!fd) return fail(fd.error());
    return NewFile(*fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        abandon();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() { abandon(); }

Error NewFile::write(std::string_view bytes) {
    if (handle_ == -1) return failure("write", path_, EBADF);
    if (int err = writeAll(static_cast<int>(handle_), bytes)) return failure("write", path_, err);
    return Error();
}

Error NewFile::finish() {
    if (handle_ == -1) return failure("write", path_, EBADF);
    int err = syncAndClose(static_cast<int>(handle_));
    handle_ = -1;
    Error failed = err == 0 ? detail::stepDone({FileStep::Kind::fileSynced, path_, ""}) : failure("write", path_, err);
    if (failed) ::unlink(path_.c_str());
    return failed;
}

void NewFile::abandon() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    ::unlink(path_.c_str());
}

Result<AppendedLine> appendLine(const std::string& path, std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, modeOf(Access::ownerOnly));
    if (fd < 0) return fail(failure("open", path, errno));
    // One write: O_APPEND puts it whole at the end, so lines of different tasks never mix.
    // A short write (a full disk) is not continued, for the same reason.
    size_t allowed = detail::writableBytes(line.size());
    ssize_t n = 0;
    if (allowed > 0) {
        do {
            n = ::write(fd, line.data(), allowed);
        } while (n < 0 && errno == EINTR);
    }
    if (allowed < line.size()) detail::diskFilled();
    AppendedLine out;
    out.whole = n >= 0 && static_cast<size_t>(n) == line.size();
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        out.file = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        out.size = st.st_size;
    }
    // Only the start of the line went in: cut it off again, so the next line that fits does
    // not run on from it. Only while it is still the end of the file: a line another task
    // wrote after it is never cut.
    if (n > 0 && !out.whole && out.size >= 0) {
        off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end == st.st_size && ::ftruncate(fd, end - n) == 0) out.size = end - n;
    }
    ::close(fd);
    return out;
}

}  // namespace ferrovane::platform
