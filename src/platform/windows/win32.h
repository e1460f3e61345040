#pragma once
// What every Windows file of the seam needs: windows.h without its clutter, texts in UTF-16
// (we keep UTF-8; the C runtime here has no UTF-8 locale, so we call the W functions), and
// the system's own words for an error. Included before any other Windows header.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrovane::platform {

// UTF-8 to UTF-16 and back; bytes that are no valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `prefix` followed by the system's text for a Windows error code ("Access is denied").
// The code is kept as the error's code.
Error windowsError(const std::string& prefix, DWORD code);

// The folder named by an environment variable (ProgramData, ProgramFiles), or `fallback`
// when the variable is unset or empty.
std::wstring folderFromEnvironment(const wchar_t* name, const wchar_t* fallback);
// `folder` and `name` joined by one backslash.
std::wstring joinPath(std::wstring folder, std::wstring_view name);

}  // namespace ferrovane::platform
