#include "platform/proxy.h"

#include <vector>

#include "common/text.h"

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

    std::string hosts;
    for (std::string host : entries(bypass)) {
        // "<local>" (names without a dot) has no libcurl form: such names are not Microsoft's.
        if (host == "<local>") continue;
        if (startsWith(host, "*.")) host = host.substr(1);  // ".contoso.com": the domain and below
        if (host.find('*') != std::string::npos) continue;  // other wildcards: no libcurl form
        if (!hosts.empty()) hosts += ",";
        hosts += host;
    }
    return ProxySetting{address, hosts};
}

}  // namespace ferrovane::platform
