#pragma once
// Which copiers may hand us mail: only hosts on this PC's own networks (loopback, private
// and link-local unicast). Nothing widens this, so the PC can never become an open relay.

#include <cstdint>
#include <string>
#include <vector>

#include "net/conn.h"

namespace ferrovane::relay {

// True for 127.0.0.0/8, ::1, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7,
// 169.254.0.0/16 and fe80::/10. An IPv4 address in IPv6 form (::ffff:a.b.c.d) is judged
// by its IPv4 part; an empty address is never local.
bool localNetwork(const std::vector<uint8_t>& ip);

// The copier's address as the connection reports it (4 or 16 bytes), or empty.
std::vector<uint8_t> remoteIP(const net::Conn& conn);

// Dotted IPv4 (also for the IPv6 form of one) or IPv6 text; empty for no address.
std::string ipText(const std::vector<uint8_t>& ip);

}  // namespace ferrovane::relay
