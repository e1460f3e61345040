// The PC's own addresses on the local network, as copiers would reach it.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/lan_address.h"
#include "platform/socket_common.h"
#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

// The interface index for ordering; an alias label such as "eth0:1" belongs to "eth0".
unsigned interfaceIndex(const char* name) {
    std::string base(name);
    base = base.substr(0, base.find(':'));
    return if_nametoindex(base.c_str());
}

}  // namespace

std::vector<std::string> localIPs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};

    // getifaddrs lists addresses family by family; people expect them interface by
    // interface, so keep the system's order within an interface and sort by its index.
    struct Found {
        unsigned index;
        std::string text;
    };
    std::vector<Found> found;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (ifa->ifa_netmask == nullptr) continue;
        auto addr = ipv4Of(ifa->ifa_addr);
        if (!addr || !privateIPv4(*addr)) continue;
        found.push_back({interfaceIndex(ifa->ifa_name), dottedQuad(*addr)});
    }
    freeifaddrs(list);

    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.index < b.index; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.text));
    return out;
}

}  // namespace ferrovane::platform
