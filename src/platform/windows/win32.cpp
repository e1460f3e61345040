/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into Error values and builds
 * folder paths. The functions keep no state and don't depend on one another.
 */
#include "platform/windows/win32.h"

#include "platform/windows/error_text.h"

#include <climits>

namespace ferrovane::platform {

std::wstring widen(std::string_view utf8) {
    // MultiByteToWideChar treats a length of 0 as an error and takes its length as an int, so
    // empty and oversized texts come back empty without a call.
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    int size = static_cast<int>(utf8.size());
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    int size = static_cast<int>(utf16.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

Error windowsError(const std::string& prefix, DWORD code) {
    return Error(prefix + windowsErrorText(code), ErrorKind::system, static_cast<int>(code));
}

std::wstring folderFromEnvironment(const wchar_t* name, const wchar_t* fallback) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);  // with the terminator; 1 when empty
    if (size <= 1) return fallback;
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    // On success the count leaves out the terminator: "C:\X" gives size 5, then n 4. An n of size
    // or more means the value grew between the two calls.
    if (n == 0 || n >= size) return fallback;
    value.resize(n);
    return value;
}

std::wstring joinPath(std::wstring folder, std::wstring_view name) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    folder += L'\\';
    folder += name;
    return folder;
}

}  // namespace ferrovane::platform
