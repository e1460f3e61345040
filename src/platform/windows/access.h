#pragma once
// Who may use the data folder on Windows: SYSTEM, the Administrators group and the
// service's own account, and nobody else.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/windows/win32.h"

namespace ferrovane::platform {

using Sid = std::vector<BYTE>;

// The name of the Windows service, and of its virtual account NT SERVICE\Ferrovane.
inline constexpr const wchar_t* serviceName = L"Ferrovane";

// The security identifier of the virtual account NT SERVICE\<name>: S-1-5-80 followed by
// the SHA-1 of the upper-case name in UTF-16LE as five numbers. Windows derives it the same
// way, so it is known before the service exists.
Result<Sid> serviceAccountSid(std::wstring_view name);

// The private access list: full control for SYSTEM, Administrators and the service's
// account, passed on to every file and folder inside. An ACL in its buffer.
Result<std::vector<BYTE>> privateAccessList();
// What a file or folder inside a folder with the private access list inherits from it: the
// same entries, marked as inherited (and passed on again by a folder).
enum class EntryType { file, folder };
Result<std::vector<BYTE>> inheritedAccessList(EntryType type);
// The built-in accounts that the access lists name.
Result<Sid> administratorsSid();
Result<Sid> systemSid();

}  // namespace ferrovane::platform
