// Private folders on Windows. ProgramData lets every local user read the folders made in it,
// and data protection at machine scope opens the stored sign-in for any process on this
// computer: a readable config.json would hand any local user the mailbox. So each folder
// made here gets the private access list, not inherited, from the moment it exists.

#include <filesystem>

#include "platform/platform.h"
#include "platform/windows/access.h"

namespace ferrovane::platform {

Error makePrivateFolders(const std::string& path) {
    auto acl = privateAccessList();
    if (!acl) return Error::wrap("couldn't create the folder " + path + ": ", acl.error());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl->data()), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return windowsError("couldn't create the folder " + path + ": ", GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

    std::filesystem::path full(widen(path));
    std::filesystem::path part = full.root_path();
    for (const auto& name : full.relative_path()) {
        if (name.empty()) continue;  // a trailing separator
        part /= name;
        if (CreateDirectoryW(part.c_str(), &attributes)) continue;
        DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS) continue;
        return windowsError("couldn't create the folder " + narrow(part.wstring()) + ": ", err);
    }
    return Error();
}

}  // namespace ferrovane::platform
