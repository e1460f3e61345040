// The PC's own addresses on the local network, as copiers would reach it.

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>
#include <optional>

#include "platform/lan_address.h"
#include "platform/socket_common.h"
#include "platform/platform.h"

namespace ferrovane::platform {

std::vector<std::string> localIPs() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the call that sizes it and the one that fills it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; attempt++) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (result != NO_ERROR) return {};

    // In the system's order. Every unicast address of an interface comes with its prefix
    // length, so each has a network mask.
    std::vector<std::string> out;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            auto addr = ipv4Of(unicast->Address.lpSockaddr);
            if (addr && privateIPv4(*addr)) out.push_back(dottedQuad(*addr));
        }
    }
    return out;
}

}  // namespace ferrovane::platform
