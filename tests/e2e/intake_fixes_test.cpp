// Copier repairs reach command lines only: however the network cuts the bytes, message
// data and BDAT chunks come through as sent, and only the STARTTLS command itself turns
// repairs off.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

class FixesTest : public IntakeTest {};

TEST_F(FixesTest, BdatCommandSplitAcrossWritesKeepsItsChunk) {
    start();
    auto c = connect();
    int one = 1;
    setsockopt(static_cast<int>(c->fd()), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(c->cmd("EHLO printer").substr(0, 18), "250-Hello printer\r");
    // Chunk bytes that look like commands a copier gets repaired.
    const std::string chunk = "Subject: split\r\n\r\nEHLO\r\nMAIL FROM:<x> BODY=8BITMIME\r\nhelo \r\n";
    const size_t inALine = chunk.find("EHLO") + 2;
    struct Case {
        const char* name;
        std::string first, second;  // two TCP writes
    };
    const std::string bdat = "BDAT " + std::to_string(chunk.size()) + " LAST\r\n";
    for (const Case& tc : {Case{"command cut in its verb", "BD", bdat.substr(2) + chunk},
                           Case{"command cut before its line end", bdat.substr(0, bdat.size() - 2), "\r\n" + chunk},
                           Case{"chunk cut in a line", bdat + chunk.substr(0, inALine), chunk.substr(inALine)}}) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
        EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
        c->send(tc.first);
        // Apart in time as well, so the service reads them one by one.
        std::this_thread::sleep_for(200ms);
        c->send(tc.second);
        EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    }
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 3u) << log();
    for (const auto& s : spooled) EXPECT_EQ(s.eml, chunk);
}

TEST_F(FixesTest, MessageDataIsNeverRepaired) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("EHLO").substr(0, 18), "250-Hello copier\r\n");
    const std::string body = "Subject: careless\r\n\r\nEHLO\r\nmail from: copier SIZE=99\r\nHELO   \r\n";
    // A careless client that sends its message with the DATA line (and a blank after it),
    // without waiting for the 354.
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
    c->send("DATA \r\n" + body + ".\r\n");
    EXPECT_EQ(c->reply(), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    // Commands after the message are repaired again.
    EXPECT_EQ(c->cmd("MAIL FROM:copier"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].eml, body);
}

TEST_F(FixesTest, StartTLSInAHelloNameKeepsRepairsOn) {
    start({.acceptTLS = true});
    auto c = connect();
    std::string ehlo = c->cmd("EHLO STARTTLS-MFP");
    // The old-style AUTH line is still added, and careless commands are still repaired.
    EXPECT_NE(ehlo.find("250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n"), std::string::npos) << ehlo;
    EXPECT_EQ(c->cmd("MAIL FROM:copier BODY=8BITMIME"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    c->cmd("QUIT");
    // A visit with such a name is a plain one, not an encrypted one.
    auto visit = connect("127.0.0.2");
    visit->cmd("EHLO STARTTLS-MFP");
    EXPECT_EQ(visit->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(eventually([&] { return logHas("The copier at 127.0.0.2 connected and left without sending a scan."); }))
        << log();
    EXPECT_FALSE(logHas("connected with encryption")) << log();
}

}  // namespace
}  // namespace ferrovane::testing
