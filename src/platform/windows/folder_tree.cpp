/*
 * Deletes a folder tree depth first without going through links: a folder is listed in full, its
 * entries are removed, then the emptied folder itself goes. The attributes from the listing decide
 * how an entry is removed. The first failure ends the walk and travels up with its path; what was
 * already removed stays removed.
 */
#include "platform/windows/folder_tree.h"

#include "platform/install.h"

namespace ferrovane::platform {

Result<std::vector<FolderEntry>> folderEntries(const std::wstring& dir) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(joinPath(dir, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return fail(windowsError("couldn't read " + narrow(dir) + ": ", GetLastError()));
    }
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back({joinPath(dir, name), found.dwFileAttributes});
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may overwrite it. The loop also ends on a failure; only
    // ERROR_NO_MORE_FILES means the list is complete.
    DWORD err = GetLastError();
    FindClose(search);
    if (err != ERROR_NO_MORE_FILES) return fail(windowsError("couldn't read " + narrow(dir) + ": ", err));
    return entries;
}

DWORD removeLink(const FolderEntry& link) {
    // A junction or folder link is a folder entry: removing it leaves its target alone.
    bool removed = (link.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(link.path.c_str())
                                                                      : DeleteFileW(link.path.c_str());
    return removed ? 0 : GetLastError();
}

namespace {

// Removes the entry and, for a folder, everything in it; 0 or the first failure, and where.
DWORD removeEntry(const FolderEntry& entry, int depth, std::wstring& failedAt) {
    DWORD err = 0;
    if (entry.isLink()) {
        err = removeLink(entry);
    } else if (entry.isFolder()) {
        // The top is depth 0, so a folder at depth 32 is still emptied and one at 33 is refused,
        // even an empty one.
        if (depth > deepestFolder) {
            failedAt = entry.path;
            return ERROR_CANT_RESOLVE_FILENAME;
        }
        // The search handle is closed again before anything is deleted; an open one would get in
        // the way of removing the folder below.
        auto entries = folderEntries(entry.path);
        if (!entries) {
            failedAt = entry.path;
            return static_cast<DWORD>(entries.error().code());
        }
        for (const auto& inner : *entries) {
            // failedAt already names the inner entry here, so it is left as it is.
            if (DWORD e = removeEntry(inner, depth + 1, failedAt)) return e;
        }
        if (!RemoveDirectoryW(entry.path.c_str())) err = GetLastError();
    } else {
        // DeleteFileW refuses a read-only file with ERROR_ACCESS_DENIED.
        if (entry.attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(entry.path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(entry.path.c_str())) err = GetLastError();
    }
    if (err != 0) failedAt = entry.path;
    return err;
}

}  // namespace

Error removeFolderTree(const std::string& path) {
    std::wstring top = widen(path);
    DWORD attributes = GetFileAttributesW(top.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error();  // nothing to delete
        return windowsError("", err);
    }
    std::wstring failedAt;
    // If the path is itself a link, these attributes are the link's own, so only the link goes.
    DWORD err = removeEntry({top, attributes}, 0, failedAt);
    if (err == 0) return Error();
    // The folder's own name is in the caller's words already; a file inside is named.
    return windowsError(failedAt == top ? "" : narrow(failedAt) + ": ", err);
}

}  // namespace ferrovane::platform
