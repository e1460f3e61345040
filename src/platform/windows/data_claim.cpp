// The data folder, made ours before install reads or writes it. Any local user may create
// folders in ProgramData, so C:\ProgramData\Ferrovane may exist before the first install,
// owned by that user, with their access list and whatever they put inside (a config.json
// with their webhook or their mailbox's sign-in). makePrivateFolders leaves an existing
// folder as it is; this is where it is checked and taken over.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <aclapi.h>
#include <sddl.h>

#include "platform/install.h"
#include "platform/platform.h"
#include "platform/windows/access.h"
#include "platform/windows/folder_tree.h"

namespace ferrovane::platform {

namespace {

// The privileges that let an administrator open, take and re-secure any file whatever its
// access list says, enabled while the object lives and put back as they were afterwards.
class TakeOverPrivileges {
public:
    TakeOverPrivileges() {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) return;
        const wchar_t* names[] = {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME};
        struct {
            DWORD count;
            LUID_AND_ATTRIBUTES privileges[3];
        } wanted{3, {}};
        for (int i = 0; i < 3; i++) {
            LookupPrivilegeValueW(nullptr, names[i], &wanted.privileges[i].Luid);
            wanted.privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
        }
        DWORD size = sizeof previous_;
        AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), size,
                              reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), &size);
    }
    ~TakeOverPrivileges() {
        if (token_ == nullptr) return;
        if (previous_.count > 0) {
            AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), 0, nullptr, nullptr);
        }
        CloseHandle(token_);
    }
    TakeOverPrivileges(const TakeOverPrivileges&) = delete;
    TakeOverPrivileges& operator=(const TakeOverPrivileges&) = delete;

private:
    HANDLE token_ = nullptr;
    struct {
        DWORD count = 0;
        LUID_AND_ATTRIBUTES privileges[3];
    } previous_;
};

// A file or folder itself, never what a link leads to, in no one's way.
HANDLE openUnfollowed(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opened to read and set its owner and access list, and to read what it is (a link, a
// folder): Windows answers GetFileInformationByHandle only with FILE_READ_ATTRIBUTES.
HANDLE openToSecure(const std::wstring& path) {
    return openUnfollowed(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
}

// The account's name for people ("OFFICE\bob"), else its SID as text.
std::string accountOf(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        std::wstring account = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return narrow(account);
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

bool sameSid(PSID owner, const Result<Sid>& sid) {
    return sid && EqualSid(owner, const_cast<BYTE*>(sid->data()));
}

// The accounts whose data folder Ferrovane uses: the system, the administrators, the
// service, and the user who runs this (they made it with an earlier run).
bool trustedOwner(PSID owner) {
    if (sameSid(owner, systemSid()) || sameSid(owner, administratorsSid()) ||
        sameSid(owner, serviceAccountSid(serviceName))) {
        return true;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return same;
}

// Owner Administrators and the access list as given, set on the object itself and on
// nothing else (no inheritance is worked out or passed down by the system).
DWORD secure(HANDLE object, const std::vector<BYTE>& acl, bool top) {
    auto admins = administratorsSid();
    if (!admins) return static_cast<DWORD>(admins.error().code());
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_DESCRIPTOR_CONTROL control = top ? SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, admins->data(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(const_cast<BYTE*>(acl.data())), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, control, control) ||
        !SetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &descriptor)) {
        return GetLastError();
    }
    return 0;
}

Error couldNotSecure(const std::wstring& path, DWORD err) {
    return windowsError("couldn't make " + narrow(path) + " private to Ferrovane: ", err);
}

Error couldNotCheck(const std::string& path, DWORD err) {
    return windowsError("couldn't check who owns " + path + ": ", err);
}

// Secures what is inside a secured folder, each folder before what is in it is listed:
// nobody can add to a folder once it is secured. Links inside are removed, and so are hard
// links: a file with a name elsewhere too is someone's file (the system's, say) that they
// linked in here, and securing it would give that file our owner and access list.
Error secureInside(const std::wstring& dir, int depth) {
    if (depth > deepestFolder) {
        return Error("couldn't make " + narrow(dir) + " private to Ferrovane: the folders are nested too deeply");
    }
    auto entries = folderEntries(dir);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) {
        if (entry.isLink()) {
            if (DWORD err = removeLink(entry)) {
                return windowsError("couldn't remove the link " + narrow(entry.path) + ": ", err);
            }
            continue;
        }
        auto acl = inheritedAccessList(entry.isFolder() ? EntryType::folder : EntryType::file);
        if (!acl) return acl.error();
        HANDLE object = openToSecure(entry.path);
        if (object == INVALID_HANDLE_VALUE) return couldNotSecure(entry.path, GetLastError());
        BY_HANDLE_FILE_INFORMATION info{};
        DWORD err = GetFileInformationByHandle(object, &info) ? 0 : GetLastError();
        if (err == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1) {
            CloseHandle(object);
            // Only this name goes; the file keeps its other names, its owner and its access list.
            if (!DeleteFileW(entry.path.c_str())) {
                return windowsError("couldn't remove the hard link " + narrow(entry.path) + ": ", GetLastError());
            }
            continue;
        }
        if (err == 0) err = secure(object, *acl, false);
        // What the entry is comes from the secured object itself, not from the listing: until
        // it was secured, whoever made it could still turn an empty folder into a junction,
        // and walking into that would re-secure whatever it leads to.
        if (err == 0 && !GetFileInformationByHandle(object, &info)) err = GetLastError();
        CloseHandle(object);
        if (err != 0) return couldNotSecure(entry.path, err);
        FolderEntry secured{entry.path, info.dwFileAttributes};
        if (secured.isLink()) {
            if (DWORD e = removeLink(secured)) {
                return windowsError("couldn't remove the link " + narrow(entry.path) + ": ", e);
            }
        } else if (secured.isFolder()) {
            if (Error e = secureInside(entry.path, depth + 1)) return e;
        }
    }
    return Error();
}

// Refuses the data folder as found when it is a link or belongs to someone else, with what to
// do and then `again` ("run the install again"). Any local user may create it in ProgramData
// before Ferrovane does, with their access list and whatever they put inside (a config.json
// with their webhook or their mailbox's sign-in).
Error refuseForeignFolder(HANDLE folder, const std::string& dataFolder, const std::string& again) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) return couldNotCheck(dataFolder, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return Error(dataFolder + " is a link to another place, so Ferrovane didn't use it and nothing was changed. "
                     "Delete the link (rd \"" + dataFolder + "\") and " + again + ".");
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD err = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                &descriptor);
    if (err != 0) return couldNotCheck(dataFolder, err);
    Error refused;
    if (owner != nullptr && !trustedOwner(owner)) {
        refused = Error(dataFolder + " belongs to " + accountOf(owner) +
                        ", not to the administrators, so Ferrovane didn't use it and nothing was changed. Ferrovane "
                        "keeps its Microsoft 365 sign-in and the scans there, so a folder someone else made can't be "
                        "trusted: look at what is in it, delete it (rd /s /q \"" + dataFolder + "\") and " + again +
                        ".");
    }
    LocalFree(descriptor);
    return refused;
}

}  // namespace

Error checkDataFolder(const std::string& dataFolder, DataFolderUser user) {
    bool service = user == DataFolderUser::service;
    if (service) {
        if (Error e = makePrivateFolders(dataFolder)) return e;
    }
    HANDLE folder = openUnfollowed(widen(dataFolder), READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (folder == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // Not there yet: it is made private to Ferrovane from the start.
        if (!service && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) return Error();
        if (err == ERROR_ACCESS_DENIED && service) {
            // The folder Ferrovane makes admits its service.
            return Error(dataFolder + " doesn't let the Ferrovane service in, so it isn't the folder Ferrovane made "
                                      "and Ferrovane didn't use it: look at what is in it, delete it (rd /s /q \"" +
                         dataFolder + "\") and run the install again.");
        }
        if (err == ERROR_ACCESS_DENIED) {
            return Error(dataFolder + " admits only SYSTEM, the administrators and the Ferrovane service: run the "
                                      "console as administrator.");
        }
        return couldNotCheck(dataFolder, err);
    }
    Error refused =
        refuseForeignFolder(folder, dataFolder, service ? "run the install again" : "start Ferrovane again");
    CloseHandle(folder);
    return refused;
}

Error claimDataFolder(const std::string& dataFolder) {
    if (Error e = makePrivateFolders(dataFolder)) return e;
    TakeOverPrivileges privileges;
    std::wstring top = widen(dataFolder);
    HANDLE folder = openToSecure(top);
    if (folder == INVALID_HANDLE_VALUE) return couldNotSecure(top, GetLastError());
    if (Error e = refuseForeignFolder(folder, dataFolder, "run the install again")) {
        CloseHandle(folder);
        return e;
    }

    auto acl = privateAccessList();
    if (!acl) {
        CloseHandle(folder);
        return acl.error();
    }
    DWORD err = secure(folder, *acl, true);
    CloseHandle(folder);
    if (err != 0) return couldNotSecure(top, err);
    return secureInside(top, 1);
}

}  // namespace ferrovane::platform
