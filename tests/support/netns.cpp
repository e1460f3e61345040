#include "support/netns.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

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

}  // namespace ferrovane::testing
