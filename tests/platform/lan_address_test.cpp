// Which of the PC's addresses are shown to people as the one copiers send to.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/lan_address.h"
#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

// The first number goes in the top byte, so ip(10, 0, 0, 5) is 0x0a000005. The parameters are
// unsigned because 192 shifted by 24 doesn't fit a signed int.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(LanAddress, OnlyThePrivateRangesAreListed) {
    struct Case {
        uint32_t addr;
        bool listed;
    };
    const Case cases[] = {
        {ip(10, 0, 0, 0), true},         {ip(10, 255, 255, 255), true},   {ip(9, 255, 255, 255), false},
        {ip(11, 0, 0, 0), false},        {ip(172, 15, 255, 255), false},  {ip(172, 16, 0, 0), true},
        {ip(172, 31, 255, 1), true},     {ip(172, 32, 0, 1), false},      {ip(192, 167, 255, 255), false},
        {ip(192, 168, 1, 20), true},     {ip(192, 169, 0, 0), false},     {ip(169, 254, 3, 4), false},
        {ip(100, 64, 0, 1), false},      {ip(127, 0, 0, 1), false},       {ip(8, 8, 4, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dottedQuad(c.addr));
        EXPECT_EQ(privateIPv4(c.addr), c.listed);
    }
}

TEST(LanAddress, MappedIPv6CountsAsIPv4) {
    // The two 0xff bytes after ten zeros mark a mapped address; the last four bytes are the IPv4
    // address, first number first.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
    auto addr = mappedIPv4(mapped);
    ASSERT_TRUE(addr);
    EXPECT_EQ(dottedQuad(*addr), "192.168.1.20");

    const unsigned char uniqueLocal[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // This differs from the mapped address only in the missing 0xff bytes, and that is enough to
    // refuse it.
    const unsigned char compatible[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 20};  // ::192.168.1.20
    EXPECT_FALSE(mappedIPv4(uniqueLocal));
    EXPECT_FALSE(mappedIPv4(compatible));
}

TEST(LanAddress, DottedQuadHasNoMaskOrPadding) {
    EXPECT_EQ(dottedQuad(ip(10, 0, 0, 5)), "10.0.0.5");
    EXPECT_EQ(dottedQuad(ip(172, 31, 255, 1)), "172.31.255.1");
}

// Whatever this computer's interfaces are, only private dotted quads come out.
TEST(LanAddress, LocalIPsAreOnlyPrivateDottedQuads) {
    // A computer without a private address gives an empty list, and the test passes.
    for (const auto& a : localIPs()) {
        SCOPED_TRACE(a);
        EXPECT_TRUE(startsWith(a, "10.") || startsWith(a, "172.") || startsWith(a, "192.168."));
        EXPECT_EQ(a.find('/'), std::string::npos);
    }
}

}  // namespace
}  // namespace ferrovane::platform
