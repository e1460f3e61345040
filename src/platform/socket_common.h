#pragma once
// What the platform's two socket.cpp files share: socket addresses, which Linux and Winsock
// spell the same way, and the time limit of a poll. Nothing outside src/platform includes this.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/socket.h"

namespace ferrovane::platform {

// The IPv4 address of an interface's entry in host byte order, also from the IPv4-mapped IPv6
// form; nothing for anything else.
std::optional<uint32_t> ipv4Of(const sockaddr* sa);

// The socket address of `e`; its length is 0 when the address is neither IPv4 nor IPv6.
inline socklen_t toSockaddr(const Endpoint& e, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (e.ip.size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(e.port));
        std::memcpy(&in->sin_addr, e.ip.data(), 4);
        return sizeof *in;
    }
    if (e.ip.size() == 16) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(e.port));
        std::memcpy(&in6->sin6_addr, e.ip.data(), 16);
        return sizeof *in6;
    }
    return 0;
}

inline Endpoint fromSockaddr(const sockaddr_storage& ss) {
    Endpoint e;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        e.ip.assign(b, b + 4);
        e.port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        e.ip.assign(b, b + 16);
        e.port = ntohs(in6->sin6_port);
    }
    return e;
}

// Milliseconds for poll() or WSAPoll() until `d`, rounded up so a wait never ends just
// before it; -1 for no deadline, 0 when it has passed.
inline int pollTimeout(const Deadline& d) {
    if (!d) return -1;
    auto left = *d - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
    return ms.count() > INT_MAX ? INT_MAX : static_cast<int>(ms.count());
}

}  // namespace ferrovane::platform
