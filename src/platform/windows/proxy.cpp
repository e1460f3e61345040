#include "platform/proxy.h"

#include <cstdlib>

#include "platform/windows/win32.h"

#include <winhttp.h>

namespace ferrovane::platform {

namespace {

// Takes a string WinHTTP allocated, and frees it.
std::string takeString(LPWSTR text) {
    if (text == nullptr) return {};
    std::string out = narrow(text);
    GlobalFree(text);
    return out;
}

}  // namespace

std::optional<ProxySetting> systemProxy() {
    // libcurl reads these itself, and they win over the system's settings as they do on Linux.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::nullopt;
    }
    // The machine's proxy: what `netsh winhttp set proxy` sets, and what a service sees.
    WINHTTP_PROXY_INFO machine{};
    if (WinHttpGetDefaultProxyConfiguration(&machine)) {
        std::string proxy = takeString(machine.lpszProxy);
        std::string bypass = takeString(machine.lpszProxyBypass);
        if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
            if (auto setting = proxyFromWindowsForm(proxy, bypass)) return setting;
        }
    }
    // A person's own Internet Options, for the console. A configuration script (PAC) is not
    // run: a fixed proxy named there is used, else none.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
        std::string proxy = takeString(user.lpszProxy);
        std::string bypass = takeString(user.lpszProxyBypass);
        takeString(user.lpszAutoConfigUrl);
        return proxyFromWindowsForm(proxy, bypass);
    }
    return std::nullopt;
}

}  // namespace ferrovane::platform
