// A DLL that someone put beside a program, under the name of a system DLL (winhttp.dll,
// crypt32.dll, ...), as a download folder may hold one. It has none of the real one's
// functions: a program that imports it does not start. Loaded at all, it leaves a file beside
// itself, named after itself with ".loaded" added, so a test sees that it ran.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    const wchar_t suffix[] = L".loaded";
    wchar_t marker[MAX_PATH + sizeof suffix / sizeof suffix[0]];
    DWORD n = GetModuleFileNameW(self, marker, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return TRUE;
    lstrcpyW(marker + n, suffix);
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
