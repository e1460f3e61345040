#pragma once
// The program's file work, in one place: whole files read and written durably, a new file
// written in pieces, renames that replace or never do, removal, durable folder entries,
// folder listings, and the activity log's appended lines. The settings, the spool, the
// failed-scan notes, the log and the installer call it; nothing else opens a file.
//
// Paths are UTF-8 text on both platforms. Every failure is an Error of ErrorKind::system
// whose code() is an errno value on both platforms (on Windows: ENOENT, EEXIST, EACCES,
// ENOSPC, EROFS, EXDEV, EBUSY, else EIO), and whose text is what we tried, the path and
// the system's own words: "couldn't open /var/lib/ferrovane/config.json: No such file or
// directory". Callers test code() == ENOENT and the like, never the words.
//
// Linux: platform/linux/files.cpp (write, fsync, rename, fsync of the folder). Windows:
// platform/windows/files.cpp (WriteFile, FlushFileBuffers, MoveFileExW with
// MOVEFILE_WRITE_THROUGH; every file opened so that a reader never blocks a rename or a
// delete). What both share: platform/files.cpp.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

// Whether a whole-file write goes through a temporary file (the path + ".tmp"), synced and
// renamed over the target, so that a reader finds the old file or the new one, never half.
enum class ViaTemp { no, yes };

// Who may use a file this module creates. Linux: its mode, set also on a file that was
// there already. Windows has no modes: a file takes the access list of its folder (the
// data folder's admits only SYSTEM, Administrators and the service; the program folder's
// lets everyone read and run), so this changes nothing there.
enum class Access {
    ownerOnly,  // 0600: the settings, the spool, the notes, the log
    program,    // 0755: the installed program, which everyone runs and only its owner changes
};

// Whether a rename may replace a file that already has the new name.
enum class Replace { no, yes };

// Joins a folder and a name with the platform's separator ("/", "\" on Windows).
std::string joinPath(const std::string& folder, std::string_view name);
// The folder part of a path ("." when it has none), and its last part.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// The whole file.
Result<std::string> readFile(const std::string& path);

// The end of a file, at most `limit` bytes of it as it was when opened (what is appended
// meanwhile is left for the next call). `whole` tells that it starts at the file's start.
// A read error ends the reading early: what was read is kept.
struct FileEnd {
    std::string bytes;
    bool whole = true;
};
Result<FileEnd> readFileEnd(const std::string& path, int64_t limit);

// Writes `bytes` as the whole file and syncs it to disk; with ViaTemp::yes through a
// temporary file renamed over `path`, so a failure leaves the old file as it was. The new
// name is durable once syncFolder(folderOf(path)) returns. On a failure nothing half-written
// is left: the temporary file, or (ViaTemp::no) the file itself, is removed.
Error writeFile(const std::string& path, std::string_view bytes, ViaTemp via, Access access = Access::ownerOnly);

// Copies the file `from` to `to` as writeFile writes bytes, without holding it in memory.
Error copyFile(const std::string& from, const std::string& to, ViaTemp via, Access access = Access::ownerOnly);

// Gives the file `from` a second name `to` (a hard link) where the file system allows it,
// else puts a synced owner-only copy there; `from` stays and whatever was at `to` goes.
Error linkOrCopy(const std::string& from, const std::string& to);

// Renames a file. Replace::no fails with EEXIST when `to` is taken, whatever took it, and
// never replaces it. Either way a rename across volumes fails with EXDEV.
Error renameFile(const std::string& from, const std::string& to, Replace replace);

// Renames a file, replacing `to`; across volumes (a failed folder mounted elsewhere) it
// copies (synced, owner-only) and then removes `from`.
Error moveFile(const std::string& from, const std::string& to);

// Removes a file; a file that is not there is an error too (ENOENT).
Error removeFile(const std::string& path);

// Makes the folder's new, renamed and removed entries survive a power cut (fsync of the
// folder). Windows has no such call and needs none: the renames here are written through
// (MOVEFILE_WRITE_THROUGH) and the files flushed (FlushFileBuffers) before they return.
Error syncFolder(const std::string& dir);

// Creates `path` and any missing parents, readable and runnable by everyone and changeable
// by their owner only (0755): the program folder. The data folder's private folders are
// made by makePrivateFolders (platform.h).
Error makeProgramFolders(const std::string& path);

// What a path names.
enum class EntryKind { none, file, folder };  // "file": anything that is no folder
Result<EntryKind> entryKind(const std::string& path);

// The size of a file in bytes.
Result<int64_t> fileSize(const std::string& path);

// The names in `dir` that end in `suffix`, in no particular order; a name that is only the
// suffix is left out. An error when the folder cannot be read.
Result<std::vector<std::string>> namesEndingIn(const std::string& dir, std::string_view suffix);

// Which file or folder: the same for every name it has, different for any other.
// Linux: device and inode. Windows: volume serial number and file index.
struct FileID {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileID&) const = default;
};
Result<FileID> fileID(const std::string& path);
// True when both paths name the same file (false when either can't be looked at).
inline bool sameFile(const std::string& a, const std::string& b) {
    auto left = fileID(a), right = fileID(b);
    return left && right && *left == *right;
}

// Which folder, and when it last gained, lost or renamed an entry (its modification time,
// in nanoseconds since 1970, in steps of the file system's clock). Windows: the folder's
// last-write time and its file index.
struct FolderState {
    FileID folder;
    int64_t changedNanos = 0;
    bool operator==(const FolderState&) const = default;
};
Result<FolderState> folderState(const std::string& dir);
// The system's clock, the one the file system stamps with (not the program's, which tests
// set), in nanoseconds since 1970.
int64_t fileSystemNow();

// A new file written in pieces: created exclusively, then written, synced and closed by
// finish(). A file not finished is removed when the value goes. Nobody is kept from
// reading, renaming or removing it meanwhile.
class NewFile {
public:
    // Creates the file; EEXIST when the name is taken, whatever took it.
    static Result<NewFile> create(const std::string& path, Access access = Access::ownerOnly);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Appends all of `bytes`. After a failure, the file is for abandon() only.
    Error write(std::string_view bytes);
    // Syncs and closes the file: it is on disk when this returns no error. On a failure the
    // file is removed, as abandon() does.
    Error finish();
    // Closes and removes the file, if it is still open.
    void abandon();

    bool isOpen() const { return handle_ != -1; }
    const std::string& path() const { return path_; }

private:
    NewFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;  // a descriptor (Linux) or a HANDLE (Windows); -1: closed
    std::string path_;
};

// Appends one line to a file (the activity log), creating it owner-only. One write with
// append semantics (O_APPEND; FILE_APPEND_DATA on Windows), so lines from different tasks
// and processes never mix. A line the disk took only in part is not continued: that part
// is cut off again while it is still the end of the file (a line another task appended
// after it is never cut), so the next line starts on a line of its own. An error only when
// the file cannot be opened.
struct AppendedLine {
    bool whole = false;  // the file took the whole line
    FileID file;         // which file it went to (valid when size >= 0)
    int64_t size = -1;   // the file's size afterwards; -1 when unknown
};
Result<AppendedLine> appendLine(const std::string& path, std::string_view line);

// Tests: from now on the writes of this module take `bytes` bytes in all and then fail
// with ENOSPC, as a full disk does (a write that only partly fits writes that part).
// `whenFull` runs once, when the first write is cut short, right after its part went in.
// A negative count lifts the limit.
void setDiskSpaceForTest(int64_t bytes, std::function<void()> whenFull = nullptr);

// Tests: the steps by which this module makes files and names durable, each reported right
// after the system call did it: a file's bytes synced (fsync; FlushFileBuffers), a file given
// a new name (rename; MoveFileExW), a folder's entries synced (its fsync; on Windows, where
// renames are written through, the call that stands for it). The watcher sees the steps of
// every thread as they happen; an error it returns is what the step returns then, as if the
// disk had failed it after the fact. An empty watcher stops watching.
struct FileStep {
    enum class Kind { fileSynced, renamed, folderSynced };
    Kind kind;
    std::string path;  // the file, the new name, or the folder
    std::string from;  // the old name of a rename
};
void watchFileStepsForTest(std::function<Error(const FileStep&)> watcher);

}  // namespace ferrovane::platform
