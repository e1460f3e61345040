#include "net/conn.h"

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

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
    if (isV4Mapped(ip)) return platform::ipText({ip.begin() + 12, ip.end()});
    return platform::ipText(ip);
}

std::string Address::text() const {
    std::string host = ipText();
    if (ip.size() == 16 && !isV4Mapped(ip)) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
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
    // The platform's socket errors carry errno values on every system.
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
