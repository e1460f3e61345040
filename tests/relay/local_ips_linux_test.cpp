// Which addresses localIPs lists, shown in network namespaces made for the purpose.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "support/netns.h"
#include "support/process.h"

namespace ferrovane::platform {
namespace {

// Runs `setup` (ip commands) in a fresh network namespace in a child process and returns
// localIPs() as seen there, joined by spaces, or "error: ..." when the set-up failed.
std::string localIPsIn(const std::vector<std::vector<std::string>>& setup) {
    int fds[2];
    if (pipe(fds) != 0) return "error: pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = testing::enterPrivateNetwork();
        if (out.empty()) {
            for (const auto& argv : setup) {
                testing::Finished r = testing::runProgram(argv);
                if (r.exitCode != 0) {
                    out = "error: " + join(argv, " ") + ": " + r.err;
                    break;
                }
            }
        } else {
            out = "error: " + out;
        }
        if (out.empty()) out = join(localIPs(), " ");
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(LocalIPsTest, PrivateIPv4OfUpInterfacesInInterfaceOrder) {
    const std::string ip = "/usr/sbin/ip";
    std::string got = localIPsIn({
        {ip, "link", "add", "br0", "type", "bridge"},
        {ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {ip, "addr", "add", "10.0.0.5/32", "dev", "lo"},  // loopback: never listed
        {ip, "addr", "add", "192.168.1.20/24", "dev", "v0"},
        {ip, "addr", "add", "169.254.3.4/16", "dev", "v0"},
        {ip, "addr", "add", "172.32.0.1/24", "dev", "v0"},
        {ip, "addr", "add", "100.64.0.1/24", "dev", "v0"},
        {ip, "addr", "add", "172.31.255.1/24", "dev", "v0"},
        {ip, "addr", "add", "8.8.4.4/32", "dev", "v0"},
        {ip, "addr", "add", "172.16.0.1/24", "dev", "v0"},
        {ip, "addr", "add", "fd00::1/64", "dev", "v0"},
        {ip, "addr", "add", "10.9.9.9/8", "dev", "v1"},  // v1 stays down: not listed
        {ip, "addr", "add", "10.1.1.1/24", "dev", "br0"},  // br0 comes first by index
        {ip, "link", "set", "v0", "up"},
        {ip, "link", "set", "br0", "up"},
    });
    ASSERT_FALSE(startsWith(got, "error:")) << got;
    EXPECT_EQ(got, "10.1.1.1 192.168.1.20 172.31.255.1 172.16.0.1");
}

TEST(LocalIPsTest, NoneWithoutPrivateAddresses) {
    const std::string ip = "/usr/sbin/ip";
    std::string got = localIPsIn({
        {ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {ip, "addr", "add", "192.168.7.7/24", "dev", "lo"},
        {ip, "addr", "add", "169.254.3.4/16", "dev", "v0"},
        {ip, "link", "set", "v0", "up"},
    });
    EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace ferrovane::platform
