#include "net/conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ferrovane::net {

Deadline after(std::chrono::nanoseconds d) {
    auto now = Clock::now();
    // Saturate rather than overflow for "practically never".
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

namespace {

bool isV4Mapped(const std::vector<uint8_t>& ip) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

}  // namespace

std::string Address::ipText() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ip.size() == 4) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    } else if (isV4Mapped(ip)) {
        inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    } else if (ip.size() == 16) {
        inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    }
    return buf;
}

std::string Address::text() const {
    std::string host = ipText();
    if (ip.size() == 16 && !isV4Mapped(ip)) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

Address Address::fromSockaddr(const sockaddr* sa) {
    Address a;
    if (sa == nullptr) return a;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        a.ip.assign(b, b + 4);
        a.port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        a.ip.assign(b, b + 16);
        a.port = ntohs(in6->sin6_port);
    }
    return a;
}

Error timeoutError() { return Error("i/o timeout", ErrorKind::timeout); }
Error closedError() { return Error("use of closed network connection", ErrorKind::closed); }

Error closeGracefully(Conn& conn, std::chrono::nanoseconds wait, size_t maxBytes) {
    if (!conn.closeWrite().empty()) return conn.close();
    conn.setReadDeadline(after(wait));
    char scratch[16 * 1024];
    size_t dropped = 0;
    while (dropped < maxBytes) {
        auto r = conn.read(scratch, sizeof scratch);
        if (!r || *r == 0) break;
        dropped += *r;
    }
    return conn.close();
}

bool isTemporary(const Error& e) {
    if (e.is(ErrorKind::timeout)) return true;
    if (const Error* s = e.find(ErrorKind::system)) {
        switch (s->code()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            break;
        }
    }
    return false;
}

}  // namespace ferrovane::net
