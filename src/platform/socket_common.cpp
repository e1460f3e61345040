// Numeric addresses and the addresses of a socket, the same on Linux and Windows.

#include "platform/socket_common.h"

#include "platform/lan_address.h"

namespace ferrovane::platform {

std::optional<uint32_t> ipv4Of(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if (sa->sa_family == AF_INET6) return mappedIPv4(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> parseIP(const std::string& text) {
    uint8_t raw[16];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) return std::vector<uint8_t>(raw, raw + 4);
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) return std::vector<uint8_t>(raw, raw + 16);
    return std::nullopt;
}

std::string ipText(const std::vector<uint8_t>& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ip.size() == 4) inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    else if (ip.size() == 16) inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}

Endpoint localEndpoint(SocketHandle s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return fromSockaddr(ss);
}

Endpoint peerEndpoint(SocketHandle s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return fromSockaddr(ss);
}

}  // namespace ferrovane::platform
