// Protection bound to this computer: Windows data protection at machine scope. Any process
// on this computer can reverse it, whatever its account; the data folder's access list is
// what keeps other users away from the protected bytes.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <dpapi.h>

#include <limits>

#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

bool tooBig(std::string_view bytes) { return bytes.size() > std::numeric_limits<DWORD>::max(); }

}  // namespace

Result<std::string> protect(std::string_view plain) {
    if (plain.empty()) return std::string();
    if (tooBig(plain)) return fail("couldn't protect the data: it is too big");
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                          &out)) {
        return fail(windowsError("couldn't protect the data: ", GetLastError()));
    }
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

// Bytes protected on another computer, or by the Linux edition, or changed since, fail here;
// the caller then asks for a new sign-in.
Result<std::string> unprotect(std::string_view sealed) {
    if (sealed.empty()) return std::string();
    if (tooBig(sealed)) return fail("couldn't open the protected data: it is too big");
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return fail(windowsError("couldn't open the protected data: ", GetLastError()));
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace ferrovane::platform
