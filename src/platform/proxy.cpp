#include "platform/proxy.h"

#include <mutex>

#include "common/text.h"
#include "platform/proxy_shared.h"

namespace ferrovane::platform {

namespace {

// The entries of a list separated by semicolons or white space.
std::vector<std::string> entries(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    for (char c : list + ";") {
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower case.
std::string hostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') return toLower(std::string(host.substr(0, host.find(']') + 1)));
    return toLower(std::string(host.substr(0, host.find(':'))));
}

// The host an entry of a bypass list names, without a scheme or port, lower case.
std::string entryHost(std::string_view entry) {
    if (size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
    return hostName(entry);
}

// Whether `text` matches `pattern`, where * stands for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;  // the last * and where its run ends so far
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            p++;
            t++;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

// What a test put in place of the system's setting, guarded by `mu`.
struct TestProxy {
    std::mutex mu;
    std::optional<ProxySetting> setting;
};

TestProxy& testProxy() {
    static TestProxy proxy;
    return proxy;
}

}  // namespace

std::optional<ProxySetting> proxyFromWindowsForm(const std::string& proxy, const std::string& bypass) {
    std::string address;
    for (const std::string& entry : entries(proxy)) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (address.empty()) address = entry;  // one proxy for every scheme
        } else if (toLower(entry.substr(0, eq)) == "https") {
            address = entry.substr(eq + 1);
            break;
        }
    }
    if (address.empty()) return std::nullopt;
    return ProxySetting{address, entries(bypass)};
}

bool bypassesProxy(const ProxySetting& proxy, std::string_view host) {
    std::string name = hostName(host);
    for (const std::string& entry : proxy.bypass) {
        if (toLower(entry) == "<local>") {
            if (name.find('.') == std::string::npos) return true;
        } else if (matches(entryHost(entry), name)) {
            return true;
        }
    }
    return false;
}

std::optional<ProxySetting> systemProxy() {
    {
        auto& [mu, setting] = testProxy();
        std::lock_guard lock(mu);
        if (setting) return setting;
    }
    return detail::proxyOfTheSystem();
}

void setSystemProxyForTest(std::optional<ProxySetting> proxy) {
    auto& [mu, setting] = testProxy();
    std::lock_guard lock(mu);
    setting = std::move(proxy);
}

}  // namespace ferrovane::platform
