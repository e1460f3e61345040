#pragma once
// Which of the PC's own addresses copiers on the local network can reach: the rule both
// platforms' localIPs apply to the system's list of interfaces.

#include <cstdint>
#include <optional>
#include <string>

namespace ferrovane::platform {

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; the address in host byte order.
bool privateIPv4(uint32_t addr);
// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), in host byte order;
// nothing for any other IPv6 address. `bytes` are the 16 bytes in network order.
std::optional<uint32_t> mappedIPv4(const unsigned char* bytes);
// "192.168.1.20" for an address in host byte order.
std::string dottedQuad(uint32_t addr);

}  // namespace ferrovane::platform
