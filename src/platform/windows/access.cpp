#include "platform/windows/access.h"

#include <bcrypt.h>

#include <cstring>

namespace ferrovane::platform {

namespace {

Result<Sid> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return fail(windowsError("couldn't name a built-in account: ", GetLastError()));
    }
    sid.resize(size);
    return sid;
}

Error sha1(const std::wstring& text, unsigned char (&hash)[20]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    if (status >= 0) {
        status = BCryptHash(algorithm, nullptr, 0,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(text.data())),
                            static_cast<ULONG>(text.size() * sizeof(wchar_t)), hash, sizeof hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (status < 0) return Error("couldn't name the service's account: SHA-1 failed", ErrorKind::system, status);
    return Error();
}

}  // namespace

Result<Sid> serviceAccountSid(std::wstring_view name) {
    std::wstring upper(name.size(), L'\0');
    if (!name.empty()) {
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()), upper.data(),
                      static_cast<int>(upper.size()), nullptr, nullptr, 0);
    }
    unsigned char hash[20];
    if (Error e = sha1(upper, hash)) return fail(e);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    Sid sid(GetSidLengthRequired(6));
    if (!InitializeSid(sid.data(), &nt, 6)) {
        return fail(windowsError("couldn't name the service's account: ", GetLastError()));
    }
    *GetSidSubAuthority(sid.data(), 0) = SECURITY_SERVICE_ID_BASE_RID;  // 80
    for (DWORD i = 0; i < 5; i++) {
        DWORD part;
        std::memcpy(&part, hash + 4 * i, sizeof part);  // little-endian, as Windows reads it
        *GetSidSubAuthority(sid.data(), i + 1) = part;
    }
    return sid;
}

namespace {

// Full control for SYSTEM, Administrators and the service's account, each entry with the flags.
Result<std::vector<BYTE>> accessList(BYTE flags) {
    auto system = wellKnownSid(WinLocalSystemSid);
    if (!system) return fail(system.error());
    auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
    if (!admins) return fail(admins.error());
    auto service = serviceAccountSid(serviceName);
    if (!service) return fail(service.error());
    const Sid* members[] = {&*system, &*admins, &*service};

    DWORD size = sizeof(ACL);
    for (const Sid* sid : members) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(const_cast<BYTE*>(sid->data()));
    std::vector<BYTE> acl(size);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    if (!InitializeAcl(list, size, ACL_REVISION)) return fail(windowsError("couldn't make an access list: ", GetLastError()));
    for (const Sid* sid : members) {
        if (!AddAccessAllowedAceEx(list, ACL_REVISION, flags, FILE_ALL_ACCESS,
                                   const_cast<BYTE*>(sid->data()))) {
            return fail(windowsError("couldn't make an access list: ", GetLastError()));
        }
    }
    return acl;
}

}  // namespace

Result<std::vector<BYTE>> privateAccessList() { return accessList(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE); }

Result<std::vector<BYTE>> inheritedAccessList(EntryType type) {
    BYTE passedOn = type == EntryType::folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    return accessList(INHERITED_ACE | passedOn);
}

Result<Sid> administratorsSid() { return wellKnownSid(WinBuiltinAdministratorsSid); }

Result<Sid> systemSid() { return wellKnownSid(WinLocalSystemSid); }

}  // namespace ferrovane::platform
