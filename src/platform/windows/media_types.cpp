// Media types from the registry's MIME database: HKEY_CLASSES_ROOT\MIME\Database\Content
// Type\<type> names the extension in its value "Extension" (".pdf").

#include "platform/windows/win32.h"

#include "common/text.h"
#include "platform/platform.h"

namespace ferrovane::platform {

std::vector<std::string> mediaTypeExtensions(std::string_view mediaType) {
    // A backslash would lead to another key; a NUL would cut the name short.
    if (mediaType.empty() || mediaType.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return {};
    std::wstring key = L"MIME\\Database\\Content Type\\" + widen(toLower(mediaType));
    DWORD size = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Extension", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Extension", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    value.resize(value.find(L'\0'));
    std::string extension = toLower(narrow(value));
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) return {};
    return {extension};
}

}  // namespace ferrovane::platform
