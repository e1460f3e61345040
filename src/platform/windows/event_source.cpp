// The event-log source Ferrovane in the Application log: the registry key that tells Event
// Viewer how to show our records. EventCreate.exe's messages show a record's one string as
// it is for the event ids 1 to 1000, which holds all of ours.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include "platform/install.h"

namespace ferrovane::platform {

namespace {

constexpr const wchar_t* sourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ferrovane";

LSTATUS setNumber(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS setExpandableText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// Made when missing and its values written each time, so an install also repairs them.
Error registerEventSource() {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return windowsError("", static_cast<DWORD>(status));
    const DWORD errorWarningInformation = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status = setNumber(key, L"CustomSource", 1);
    if (status == ERROR_SUCCESS) {
        status = setExpandableText(key, L"EventMessageFile", L"%SystemRoot%\\System32\\EventCreate.exe");
    }
    if (status == ERROR_SUCCESS) status = setNumber(key, L"TypesSupported", errorWarningInformation);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return windowsError("", static_cast<DWORD>(status));
    return Error();
}

void removeEventSource() { (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey); }

}  // namespace ferrovane::platform
