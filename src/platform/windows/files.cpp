// The file work of platform/files.h on Windows: the wide-character calls (the C runtime here
// is msvcrt, which has no UTF-8 locale, so paths go from UTF-8 to UTF-16 at this seam),
// FlushFileBuffers where Linux calls fsync, MoveFileExW with MOVEFILE_WRITE_THROUGH for every
// rename, CREATE_NEW where Linux uses O_EXCL.
//
// Every file is opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE: a reader
// (the sender reading a scan, the setup page reading the log, the status reading the queue)
// never blocks a rename or a delete of the spool's files or the rotation of the log. A rename
// over a file someone has open fails all the same (see moveFile), so that one is retried.
//
// Modes: Windows has none. Access::ownerOnly and Access::program change nothing here; a file
// takes the access list of its folder, and the data folder's (made by makePrivateFolders)
// admits only SYSTEM, Administrators and the service's account. That access list is also what
// keeps others from planting a link where we write, which O_NOFOLLOW does on Linux.
//
// Errors: the Windows error codes that callers test become errno values (see errnoOf); the
// text carries the system's own words from FormatMessageW.

#include "platform/windows/win32.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>

#include "platform/files_shared.h"
#include "platform/windows/error_text.h"

namespace ferrovane::platform {

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errno value callers test for a Windows error.
int errnoOf(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return EIO;
    }
}

Error failure(const std::string& what, const std::string& path, DWORD code) {
    return Error("couldn't " + what + " " + path + ": " + windowsErrorText(code), ErrorKind::system, errnoOf(code));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Nanoseconds since 1970 of a FILETIME (100-nanosecond steps since 1601).
int64_t unixNanos(FILETIME ft) {
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    constexpr uint64_t from1601To1970 = 116444736000000000ULL;
    return (static_cast<int64_t>(t.QuadPart) - static_cast<int64_t>(from1601To1970)) * 100;
}

FileID idOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileID{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | static_cast<uint64_t>(info.nFileIndexLow)};
}

// Opens a file or folder only to ask about it.
HANDLE openToLook(const std::string& path) {
    return CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

HANDLE openToRead(const std::string& path) {
    return CreateFileW(widen(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Writes all of `data`; 0 or the Windows error. A test's small disk takes only what fits,
// then fails as a full disk does.
DWORD writeAll(HANDLE h, std::string_view data) {
    size_t allowed = detail::writableBytes(data.size());
    std::string_view part = data.substr(0, allowed);
    while (!part.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(part.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, part.data(), chunk, &written, nullptr)) return GetLastError();
        part.remove_prefix(written);
    }
    if (allowed < data.size()) {
        detail::diskFilled();
        return ERROR_DISK_FULL;
    }
    return 0;
}

// MoveFileExW, tried again for about a second while the name it replaces is held open.
// Replacing a file fails with ERROR_ACCESS_DENIED while any handle to it is open, even one
// that shares delete access (MoveFileExW has no POSIX semantics, and Wine rejects
// FileRenameInfoEx that has them); readers hold a file only for a moment.
BOOL moveFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
    for (int attempt = 0;; attempt++) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) return TRUE;
        DWORD err = GetLastError();
        bool held = (flags & MOVEFILE_REPLACE_EXISTING) && (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION);
        if (!held || attempt >= 100) {
            SetLastError(err);
            return FALSE;
        }
        Sleep(10);
    }
}

// Flushes and closes; the first failure wins.
DWORD flushAndClose(HANDLE h) {
    DWORD err = FlushFileBuffers(h) ? 0 : GetLastError();
    if (!CloseHandle(h) && err == 0) err = GetLastError();
    return err;
}

// Fills a new version of `path` through `fill`, flushes it and puts it in place (see
// writeFile). `fill` writes to the handle and names the failure.
template <class Fill>
Error writeWhole(const std::string& path, ViaTemp via, Fill fill) {
    std::string target = via == ViaTemp::yes ? path + ".tmp" : path;
    std::wstring wideTarget = widen(target);
    HANDLE h = CreateFileW(wideTarget.c_str(), GENERIC_WRITE, shareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure("create", target, GetLastError());
    Error err = fill(h, target);
    if (err) {
        CloseHandle(h);
    } else if (DWORD e = flushAndClose(h)) {
        err = failure("write", target, e);
    } else {
        err = detail::stepDone({FileStep::Kind::fileSynced, target, ""});
    }
    if (!err && via == ViaTemp::yes) {
        if (!moveFile(wideTarget, widen(path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            err = failure("replace", path, GetLastError());
        } else {
            err = detail::stepDone({FileStep::Kind::renamed, path, target});
        }
    }
    if (err) DeleteFileW(wideTarget.c_str());
    return err;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

namespace detail {

Error makeLink(const std::string& from, const std::string& to) {
    if (!CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr)) {
        return failure("link " + from + " to", to, GetLastError());
    }
    return Error();
}

}  // namespace detail

std::string joinPath(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (isSeparator(folder.back())) return folder + std::string(name);
    return folder + "\\" + std::string(name);
}

std::string folderOf(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) {
        // "C:name" is in the current folder of drive C.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    // The root of a drive keeps its separator: C:\ is a folder, C: is not the same one.
    if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
    return path.substr(0, sep);
}

std::string nameOf(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    return path.substr(sep + 1);
}

Result<std::string> readFile(const std::string& path) {
    HANDLE h = openToRead(path);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("open", path, GetLastError()));
    std::string data;
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            return fail(failure("read", path, err));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    CloseHandle(h);
    return data;
}

Result<FileEnd> readFileEnd(const std::string& path, int64_t limit) {
    HANDLE h = openToRead(path);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("open", path, GetLastError()));
    if (limit < 0) limit = 0;
    int64_t start = 0;
    int64_t want = -1;  // unknown size: read to the end
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size)) {
        if (size.QuadPart > limit) start = size.QuadPart - limit;
        want = size.QuadPart - start;
    }
    FileEnd out;
    out.whole = start == 0;
    if (want > 0) out.bytes.reserve(static_cast<size_t>(want));
    char buf[65536];
    int64_t offset = start;
    while (want < 0 || static_cast<int64_t>(out.bytes.size()) < want) {
        size_t chunk = sizeof buf;
        if (want >= 0) chunk = std::min<size_t>(chunk, static_cast<size_t>(want - static_cast<int64_t>(out.bytes.size())));
        // A read at an offset, as pread does.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        DWORD n = 0;
        if (!ReadFile(h, buf, static_cast<DWORD>(chunk), &n, &at) || n == 0) break;  // a read error keeps what was read
        out.bytes.append(buf, n);
        offset += n;
    }
    CloseHandle(h);
    return out;
}

Error writeFile(const std::string& path, std::string_view bytes, ViaTemp via, Access) {
    return writeWhole(path, via, [&](HANDLE h, const std::string& target) {
        if (DWORD err = writeAll(h, bytes)) return failure("write", target, err);
        return Error();
    });
}

Error copyFile(const std::string& from, const std::string& to, ViaTemp via, Access) {
    HANDLE in = openToRead(from);
    if (in == INVALID_HANDLE_VALUE) return failure("open", from, GetLastError());
    Error err = writeWhole(to, via, [&](HANDLE out, const std::string& target) {
        char buf[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) return failure("read", from, GetLastError());
            if (n == 0) return Error();
            if (DWORD e = writeAll(out, std::string_view(buf, n))) return failure("write", target, e);
        }
    });
    CloseHandle(in);
    return err;
}

Error renameFile(const std::string& from, const std::string& to, Replace replace) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails (ERROR_NOT_SAME_DEVICE,
    // EXDEV) instead of turning into a copy; without MOVEFILE_REPLACE_EXISTING a taken name
    // fails (ERROR_ALREADY_EXISTS, EEXIST). Written through: on disk when it returns.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace == Replace::yes) flags |= MOVEFILE_REPLACE_EXISTING;
    if (!moveFile(widen(from), widen(to), flags)) {
        return failure("rename " + from + " to", to, GetLastError());
    }
    return detail::stepDone({FileStep::Kind::renamed, to, from});
}

Error removeFile(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) return failure("remove", path, GetLastError());
    return Error();
}

Error syncFolder(const std::string& dir) {
    // Windows has no folder sync, and needs none here: every rename of this module is
    // MoveFileExW with MOVEFILE_WRITE_THROUGH, which returns once the rename is on disk, and
    // every file is flushed (FlushFileBuffers) before it is renamed or closed. NTFS logs the
    // creation of a name in its journal. That is what takes the place of the folder's fsync,
    // and a test watching the steps sees this call where Linux syncs the folder.
    return detail::stepDone({FileStep::Kind::folderSynced, dir, ""});
}

Error makeProgramFolders(const std::string& path) {
    // Program Files lets administrators change what is made inside and everyone read and run
    // it; a folder made here inherits that, which is what 0755 says on Linux.
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && !isSeparator(path[pos])) continue;
        std::string part = path.substr(0, pos);
        if (part.back() == ':' || (pos == 2 && isSeparator(path[0]))) continue;  // a drive, or \\ of a share
        std::wstring widePart = widen(part);
        if (CreateDirectoryW(widePart.c_str(), nullptr)) continue;
        DWORD err = GetLastError();
        DWORD attributes = GetFileAttributesW(widePart.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        return failure("create the folder", part, err);
    }
    return Error();
}

Result<EntryKind> entryKind(const std::string& path) {
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryKind::none;
        return fail(failure("look at", path, err));
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
}

Result<int64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
        return fail(failure("look at", path, GetLastError()));
    }
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

Result<std::vector<std::string>> namesEndingIn(const std::string& dir, std::string_view suffix) {
    // Every name, matched here: the system's own patterns also match the short 8.3 names
    // and treat "*.json" as matching "x.jsonx" on some volumes.
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(widen(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("list", dir, GetLastError()));
    std::vector<std::string> out;
    DWORD err = 0;
    for (;;) {
        std::string name = narrow(found.cFileName);
        if (name != "." && name != ".." && name.size() > suffix.size() &&
            std::string_view(name).substr(name.size() - suffix.size()) == suffix) {
            out.push_back(std::move(name));
        }
        if (!FindNextFileW(h, &found)) {
            err = GetLastError();
            break;
        }
    }
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return fail(failure("list", dir, err));
    return out;
}

Result<FileID> fileID(const std::string& path) {
    HANDLE h = openToLook(path);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("look at", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return fail(failure("look at", path, err));
    return idOf(info);
}

Result<FolderState> folderState(const std::string& dir) {
    // A folder's last-write time changes when an entry is made, renamed or removed in it.
    HANDLE h = openToLook(dir);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("look at", dir, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return fail(failure("look at", dir, err));
    return FolderState{idOf(info), unixNanos(info.ftLastWriteTime)};
}

int64_t fileSystemNow() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return unixNanos(now);
}

Result<NewFile> NewFile::create(const std::string& path, Access) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("create", path, GetLastError()));
    return NewFile(reinterpret_cast<std::intptr_t>(h), path);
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
    if (handle_ == -1) return failure("write", path_, ERROR_INVALID_HANDLE);
    if (DWORD err = writeAll(asHandle(handle_), bytes)) return failure("write", path_, err);
    return Error();
}

Error NewFile::finish() {
    if (handle_ == -1) return failure("write", path_, ERROR_INVALID_HANDLE);
    DWORD err = flushAndClose(asHandle(handle_));
    handle_ = -1;
    Error failed = err == 0 ? detail::stepDone({FileStep::Kind::fileSynced, path_, ""}) : failure("write", path_, err);
    if (failed) DeleteFileW(widen(path_).c_str());
    return failed;
}

void NewFile::abandon() {
    if (handle_ == -1) return;
    CloseHandle(asHandle(handle_));
    handle_ = -1;
    DeleteFileW(widen(path_).c_str());
}

Result<AppendedLine> appendLine(const std::string& path, std::string_view line) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes whole to the end of the
    // file, whoever else appends, as O_APPEND does.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(failure("open", path, GetLastError()));
    // One write, never continued: lines of different tasks never mix.
    size_t allowed = detail::writableBytes(line.size());
    DWORD n = 0;
    if (allowed > 0 && !WriteFile(h, line.data(), static_cast<DWORD>(allowed), &n, nullptr)) n = 0;
    if (allowed < line.size()) detail::diskFilled();
    AppendedLine out;
    out.whole = n == line.size();
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        out.file = idOf(info);
        out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
    // Only the start of the line went in: cut it off again while it is still the end of the
    // file (a line another task wrote after it is never cut). Cutting needs write access,
    // which the append handle must not have: a second handle to the same file does it.
    LARGE_INTEGER zero{}, end{};
    if (n > 0 && !out.whole && out.size >= 0 && SetFilePointerEx(h, zero, &end, FILE_CURRENT) && end.QuadPart == out.size) {
        HANDLE w = ReOpenFile(h, GENERIC_WRITE, shareAll, 0);
        if (w != INVALID_HANDLE_VALUE) {
            FILE_END_OF_FILE_INFO cut{};
            cut.EndOfFile.QuadPart = end.QuadPart - n;
            if (SetFileInformationByHandle(w, FileEndOfFileInfo, &cut, sizeof cut)) out.size = cut.EndOfFile.QuadPart;
            CloseHandle(w);
        }
    }
    CloseHandle(h);
    return out;
}

}  // namespace ferrovane::platform
