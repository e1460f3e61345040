#include "support/netns.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "support/process.h"

namespace ferrovane::testing {

std::string enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) +
               " (the black-box tests run as root)";
    }
    Finished up = runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (up.exitCode != 0) return "ip link set lo up failed: " + up.err;
    return "";
}

bool addLoopbackAddress(const std::string& cidr) {
    Finished r = runProgram({"/usr/sbin/ip", "addr", "add", cidr, "dev", "lo"});
    return r.exitCode == 0;
}

int serverConnectionsFrom(int port, const std::string& peer) {
    in_addr addr{};
    if (inet_pton(AF_INET, peer.c_str(), &addr) != 1) return -1;
    char local[8], remote[16];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
    std::snprintf(remote, sizeof remote, "%08X:", static_cast<unsigned>(addr.s_addr));  // as stored: network order
    // A listener on both address families sees IPv4 peers as ::ffff:a.b.c.d in the IPv6 table.
    const std::pair<const char*, std::string> tables[] = {{"/proc/net/tcp", remote},
                                                          {"/proc/net/tcp6", std::string("0000000000000000FFFF0000") + remote}};
    // The kernel hands the table out in pieces, so a socket can be listed twice while
    // others come and go: each connection is counted once by its two addresses.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& [path, want] : tables) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddr, remoteAddr, state;
            fields >> slot >> localAddr >> remoteAddr >> state;
            bool ours = localAddr.size() >= 5 && localAddr.compare(localAddr.size() - 5, 5, local) == 0 &&
                        remoteAddr.compare(0, want.size(), want) == 0;
            if (ours && (state == "01" || state == "08")) seen.emplace(localAddr, remoteAddr);  // ESTABLISHED, CLOSE_WAIT
        }
    }
    return static_cast<int>(seen.size());
}

}  // namespace ferrovane::testing
