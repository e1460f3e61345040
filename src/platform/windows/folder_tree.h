#pragma once
// Walking a folder tree on Windows without ever following a link: a junction or symbolic
// link inside can lead anywhere (any user can make a junction), and what an administrator's
// installer does there must stay inside the tree.

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/windows/win32.h"

namespace ferrovane::platform {

struct FolderEntry {
    std::wstring path;
    DWORD attributes = 0;
    bool isLink() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool isFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(); }
};

// Folders nest at most this deep in a tree we walk; our own data is two levels deep.
inline constexpr int deepestFolder = 32;

// The entries of a folder, "." and ".." left out, with their attributes as the folder lists
// them. The error carries the system's code.
Result<std::vector<FolderEntry>> folderEntries(const std::wstring& dir);
// Removes a link itself, never what it leads to; 0 or the Windows error.
DWORD removeLink(const FolderEntry& link);

}  // namespace ferrovane::platform
