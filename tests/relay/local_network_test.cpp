#include <gtest/gtest.h>

#include "platform/socket.h"
#include "relay/local_network.h"

namespace ferrovane::relay {
namespace {

std::vector<uint8_t> ip(const std::string& text) {
    auto bytes = platform::parseIP(text);
    if (!bytes) ADD_FAILURE() << "not an address: " << text;
    return bytes.value_or(std::vector<uint8_t>());
}

struct Case {
    const char* address;
    bool local;
};

TEST(LocalNetworkTest, OnlyLoopbackPrivateAndLinkLocalAddresses) {
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true}, {"10.0.0.5", true},        {"10.255.255.255", true},
        {"172.16.0.0", true},       {"172.31.255.1", true},    {"172.15.255.255", false}, {"172.32.0.1", false},
        {"192.168.1.20", true},     {"192.168.255.255", true}, {"192.169.0.1", false},    {"169.254.3.4", true},
        {"169.253.255.255", false}, {"169.255.0.1", false},    {"100.64.0.1", false},     {"8.8.8.8", false},
        {"0.0.0.0", false},         {"255.255.255.255", false}, {"224.0.0.1", false},     {"11.0.0.1", false},
        {"::1", true},              {"fd00::1", true},         {"fc00::", true},          {"fdff:ffff::1", true},
        {"fe80::1", true},          {"febf:ffff::1", true},    {"fec0::1", false},        {"fe7f::1", false},
        {"::", false},              {"::2", false},            {"2001:db8::1", false},    {"ff02::1", false},
        {"fb00::1", false},
        // IPv4 in IPv6 form, as a dual-stack listener reports IPv4 clients.
        {"::ffff:192.168.1.20", true}, {"::ffff:127.0.0.1", true}, {"::ffff:100.64.0.1", false},
        {"::ffff:172.32.0.1", false},
        // Not the IPv4-mapped form: judged as IPv6.
        {"::192.168.1.20", false}, {"64:ff9b::c0a8:114", false},
    };
    for (const auto& c : cases) EXPECT_EQ(localNetwork(ip(c.address)), c.local) << c.address;
}

TEST(LocalNetworkTest, NoAddressIsNotLocal) {
    EXPECT_FALSE(localNetwork({}));
    EXPECT_FALSE(localNetwork({127, 0, 0}));
    EXPECT_FALSE(localNetwork(std::vector<uint8_t>(5, 10)));
}

TEST(LocalNetworkTest, AddressTexts) {
    EXPECT_EQ(ipText(ip("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(ipText(ip("::ffff:192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(ipText(ip("fe80::1")), "fe80::1");
    EXPECT_EQ(ipText({}), "");
}

}  // namespace
}  // namespace ferrovane::relay
