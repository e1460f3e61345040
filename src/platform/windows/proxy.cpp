#include "platform/proxy.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/proxy_shared.h"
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

std::optional<ProxySetting> readSystemProxy() {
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

}  // namespace

std::optional<ProxySetting> detail::proxyOfTheSystem() {
    // libcurl reads these itself, and they win over the system's settings as they do on Linux.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::nullopt;
    }
    // Read at most once a minute, not for every request to Microsoft: a change an
    // administrator makes is in use within the minute.
    static std::mutex mu;
    static std::optional<ProxySetting> setting;
    static std::optional<std::chrono::steady_clock::time_point> readAt;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (!readAt || now - *readAt >= std::chrono::minutes(1)) {
        setting = readSystemProxy();
        readAt = now;
    }
    return setting;
}

}  // namespace ferrovane::platform
