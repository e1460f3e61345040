// Only copiers on the local network may hand over mail: addresses outside it are refused
// at HELO/EHLO, for real, from addresses added to the namespace's loopback interface.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/intake_fixture.h"
#include "support/netns.h"

namespace ferrovane::testing {
namespace {

class NetworkTest : public IntakeTest {};

const std::string refused = "554 5.0.0 Ferrovane only accepts mail from the local network\r\n";

TEST_F(NetworkTest, AddressesOutsideTheLocalNetworkAreRefusedAtHello) {
    for (const char* cidr : {"100.64.0.1/32", "172.32.0.1/32", "198.51.100.7/32", "2001:db8::7/128"}) {
        ASSERT_TRUE(addLoopbackAddress(cidr)) << cidr;
    }
    start();
    for (const std::string address : {"100.64.0.1", "172.32.0.1", "198.51.100.7", "2001:db8::7"}) {
        SCOPED_TRACE(address);
        {
            SmtpClient c(address, 25, address);
            ASSERT_TRUE(c.ok()) << c.error();
            EXPECT_EQ(c.reply(), greeting);
            EXPECT_EQ(c.cmd("EHLO MFP-3F"), refused);
            // The next command, whatever it is, ends the visit.
            EXPECT_EQ(c.cmd("NOOP"), refused);
            EXPECT_TRUE(c.closedByServer());
        }
        {
            SmtpClient c(address, 25, address);
            ASSERT_TRUE(c.ok()) << c.error();
            EXPECT_EQ(c.reply(), greeting);
            EXPECT_EQ(c.cmd("HELO MFP-3F"), refused);
            EXPECT_EQ(c.cmd("QUIT"), "221 2.0.0 Bye\r\n");
            EXPECT_TRUE(c.closedByServer());
        }
        // One line for the address within the minute, and no copier diagnosis: it is no
        // copier of this office.
        EXPECT_EQ(logCount("Refused a connection from " + address + " (not on this network)"), 1u) << log();
        EXPECT_EQ(logCount("The copier at " + address + " "), 0u) << log();
    }
    EXPECT_EQ(queueFiles(), 0u);
}

TEST_F(NetworkTest, ARefusedHostCannotHoldItsConnection) {
    ASSERT_TRUE(addLoopbackAddress("100.64.0.9/32"));
    start();
    SmtpClient c("100.64.0.9", 25, "100.64.0.9");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.reply(), greeting);
    EXPECT_EQ(c.cmd("EHLO MFP-3F"), refused);
    // Silent after its refusal: gone after 10 seconds, not after the 2 minutes a copier
    // on the local network may take.
    EXPECT_EQ(c.reply(std::chrono::seconds(30)), "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_TRUE(c.closedByServer(std::chrono::seconds(30)));
    // The office's copiers are served as usual.
    auto local = connect();
    EXPECT_EQ(local->cmd("EHLO MFP-3F").substr(0, 17), "250-Hello MFP-3F\r");
    EXPECT_EQ(local->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

TEST_F(NetworkTest, AHostOutsideCannotHoldAPlaceWithNoops) {
    ASSERT_TRUE(addLoopbackAddress("100.64.0.10/32"));
    start();
    SmtpClient c("100.64.0.10", 25, "100.64.0.10");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.reply(), greeting);
    // It never says HELO, so it is never refused, and keeps its connection busy.
    std::string last;
    for (int i = 0; i < 60; i++) {
        last = c.cmd("NOOP");
        if (last != "250 2.0.0 I have successfully done nothing\r\n") break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(last, "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(NetworkTest, LocalAddressesGetASession) {
    for (const char* cidr : {"192.168.1.20/32", "10.0.0.5/32", "172.31.255.1/32", "169.254.3.4/32", "fd00::1/128"}) {
        ASSERT_TRUE(addLoopbackAddress(cidr)) << cidr;
    }
    start();
    for (const std::string address : {"192.168.1.20", "10.0.0.5", "172.31.255.1", "169.254.3.4", "fd00::1", "::1"}) {
        SCOPED_TRACE(address);
        auto c = connect(address, address);
        EXPECT_EQ(c->cmd("EHLO MFP-3F").substr(0, 17), "250-Hello MFP-3F\r");
        c->cmd("MAIL FROM:<scanner@copier>");
        c->cmd("RCPT TO:<desk@example.com>");
        c->cmd("DATA");
        EXPECT_EQ(c->cmd("Subject: scan\r\n\r\nscan\r\n."), "250 2.0.0 OK: queued\r\n");
        EXPECT_TRUE(logHas("Received a scan from " + address + " for desk@example.com (0 KB)")) << log();
        EXPECT_TRUE(eventually([&] { return config().find("\"last_copier\": \"" + address + "\"") != std::string::npos ||
                                            config().find("\"last_copier\":\"" + address + "\"") != std::string::npos; }))
            << config();
    }
    EXPECT_EQ(logCount("Refused a connection"), 0u);
}

}  // namespace
}  // namespace ferrovane::testing
