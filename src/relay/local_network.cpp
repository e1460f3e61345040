#include "relay/local_network.h"

namespace ferrovane::relay {

namespace {

bool localV4(const uint8_t* a) {
    return a[0] == 127 ||                             // 127.0.0.0/8
           a[0] == 10 ||                              // 10.0.0.0/8
           (a[0] == 172 && (a[1] & 0xF0) == 16) ||    // 172.16.0.0/12
           (a[0] == 192 && a[1] == 168) ||            // 192.168.0.0/16
           (a[0] == 169 && a[1] == 254);              // 169.254.0.0/16
}

bool v4Mapped(const std::vector<uint8_t>& ip) {
    if (ip.size() != 16) return false;
    for (int i = 0; i < 10; i++) {
        if (ip[i] != 0) return false;
    }
    return ip[10] == 0xFF && ip[11] == 0xFF;
}

bool loopbackV6(const std::vector<uint8_t>& ip) {
    for (int i = 0; i < 15; i++) {
        if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
}

}  // namespace

bool localNetwork(const std::vector<uint8_t>& ip) {
    if (ip.size() == 4) return localV4(ip.data());
    if (ip.size() != 16) return false;
    if (v4Mapped(ip)) return localV4(ip.data() + 12);
    return loopbackV6(ip) ||                             // ::1
           (ip[0] & 0xFE) == 0xFC ||                     // fc00::/7
           (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80);    // fe80::/10
}

std::vector<uint8_t> remoteIP(const net::Conn& conn) { return conn.remoteAddr().ip; }

std::string ipText(const std::vector<uint8_t>& ip) {
    net::Address a;
    a.ip = ip;
    return a.ipText();
}

}  // namespace ferrovane::relay
