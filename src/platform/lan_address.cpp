#include "platform/lan_address.h"

#include <algorithm>

namespace ferrovane::platform {

bool privateIPv4(uint32_t addr) {
    return (addr >> 24) == 10 ||                 // 10.0.0.0/8
           (addr >> 20) == ((172u << 4) | 1) ||  // 172.16.0.0/12
           (addr >> 16) == ((192u << 8) | 168);  // 192.168.0.0/16
}

std::optional<uint32_t> mappedIPv4(const unsigned char* bytes) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(prefix, prefix + 12, bytes)) return std::nullopt;
    return uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 | bytes[15];
}

std::string dottedQuad(uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
           std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

}  // namespace ferrovane::platform
