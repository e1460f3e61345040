// The PC's own addresses on the local network, as copiers would reach it.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

bool privateIPv4(uint32_t addr) {  // host byte order
    return (addr >> 24) == 10 ||                 // 10.0.0.0/8
           (addr >> 20) == ((172u << 4) | 1) ||  // 172.16.0.0/12
           (addr >> 16) == ((192u << 8) | 168);  // 192.168.0.0/16
}

// The IPv4 address of an entry, also from the IPv4-mapped IPv6 form; false for anything else.
bool ipv4Of(const sockaddr* sa, in_addr& out) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
        std::memcpy(&out.s_addr, a6.s6_addr + 12, 4);
        return true;
    }
    return false;
}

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
        in_addr addr{};
        if (!ipv4Of(ifa->ifa_addr, addr)) continue;
        if (!privateIPv4(ntohl(addr.s_addr))) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) continue;
        found.push_back({interfaceIndex(ifa->ifa_name), text});
    }
    freeifaddrs(list);

    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.index < b.index; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.text));
    return out;
}

}  // namespace ferrovane::platform
