// The data folder's lock on Windows: a byte-range lock on the lock file.

#include "platform/lock_file.h"
#include "platform/windows/win32.h"

namespace ferrovane::platform {

Result<bool> holdFileLock(const std::string& dir, const std::string& name) {
    std::wstring widePath = joinPath(widen(dir), widen(name));
    std::string path = narrow(widePath);
    // Never shared for deletion: while we hold it, nobody removes the file and makes a new,
    // unlocked one in its place.
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A folder turned read-only still has the lock file of the process that made it.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return fail(windowsError("couldn't open " + path + ": ", GetLastError()));
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        return true;  // the handle is never closed
    }
    DWORD err = GetLastError();
    CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION) return false;
    return fail(windowsError("couldn't lock " + path + ": ", err));
}

}  // namespace ferrovane::platform
