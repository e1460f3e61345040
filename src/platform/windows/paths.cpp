// Where our data and our program live, which program is running, and what this computer is
// called.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/install.h"
#include "platform/platform.h"
#include "platform/program_data.h"

namespace ferrovane::platform {

namespace {

// Windows' own answer, the same for every account. The variable is only the fallback: a
// service's environment may name another folder (Wine gives services C:\users\Public), and
// then install and the service would use two data folders.
std::wstring programData() {
    if (std::string forTest = detail::programDataForTest(); !forTest.empty()) return widen(forTest);
    PWSTR known = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &known))) folder = known;
    CoTaskMemFree(known);
    if (!folder.empty()) return folder;
    return folderFromEnvironment(L"ProgramData", L"C:\\ProgramData");
}

}  // namespace

std::string dataDir() { return narrow(joinPath(programData(), L"Ferrovane")); }

std::string installDir() {
    return narrow(joinPath(folderFromEnvironment(L"ProgramFiles", L"C:\\Program Files"), L"Ferrovane"));
}

std::string installedExecutable() { return installDir() + "\\" + exeName; }

Result<std::string> runningExecutable() {
    // The path may be longer than MAX_PATH; a full buffer means it was cut.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return fail(windowsError("couldn't find the running program: ", GetLastError()));
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        if (path.size() >= 32768) return fail("couldn't find the running program: its path is too long");
        path.resize(path.size() * 2);
    }
}

// The DNS host name ("Office-PC"), not the NetBIOS name: it keeps the letter case people
// gave it and is not cut at 15 characters, and it is the name copiers resolve, which the
// copier certificate must carry.
std::optional<std::string> computerName() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
    name.resize(size);
    if (name.empty()) return std::nullopt;
    return narrow(name);
}

}  // namespace ferrovane::platform
