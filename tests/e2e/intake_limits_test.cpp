// The limits a copier can meet: recipients and their length, declared and actual message
// size, command line length and protocol errors.
#include <gtest/gtest.h>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

class LimitsTest : public IntakeTest {
protected:
    // Sends MAIL and `n` RCPTs in one write and checks that every one is accepted.
    void recipients(SmtpClient& c, int n, int from = 0) {
        std::string batch = "MAIL FROM:<scanner@copier>\r\n";
        for (int i = from; i < from + n; i++) batch += "RCPT TO:<desk" + std::to_string(i) + "@example.com>\r\n";
        c.send(batch);
        EXPECT_EQ(c.reply(), "250 2.0.0 Roger, accepting mail from <>\r\n");
        for (int i = from; i < from + n; i++) {
            EXPECT_EQ(c.reply(), "250 2.0.0 I'll make sure <desk" + std::to_string(i) + "@example.com> gets this\r\n");
        }
    }
};

TEST_F(LimitsTest, AHundredRecipientsPerMessage) {
    start();
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    recipients(*c, 100);
    EXPECT_EQ(c->cmd("RCPT TO:<one-too-many@example.com>"), "452 4.5.3 Maximum limit of 100 recipients reached\r\n");
    EXPECT_EQ(c->cmd("RSET"), "250 2.0.0 Session reset\r\n");
    recipients(*c, 100, 100);
    EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(c->cmd("Subject: many\r\n\r\nscan\r\n."), "250 2.0.0 OK: queued\r\n");
    // A completed message starts the count again.
    recipients(*c, 100, 200);
    EXPECT_EQ(c->cmd("RCPT TO:<again@example.com>"), "452 4.5.3 Maximum limit of 100 recipients reached\r\n");

    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_NE(spooled[0].json.find("\"desk100@example.com\""), std::string::npos);
    EXPECT_NE(spooled[0].json.find("\"desk199@example.com\"]"), std::string::npos);
    EXPECT_EQ(spooled[0].json.find("\"desk99@example.com\""), std::string::npos);
}

TEST_F(LimitsTest, DeclaredSizeIsCheckedAtMail) {
    start();
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier> SIZE=62914561"), "552 5.3.4 Max message size exceeded\r\n");
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier> SIZE=62914560"), "250 2.0.0 Roger, accepting mail from <>\r\n");
}

// A message of exactly `size` bytes after the closing dot is taken away.
std::string messageOf(size_t size) {
    std::string m = "Subject: big\r\n\r\n";
    const std::string line = std::string(998, 'A') + "\r\n";
    while (m.size() + line.size() <= size) m += line;
    std::string rest(size - m.size(), 'B');
    if (!rest.empty()) rest.back() = '\n';
    return m + rest;
}

TEST_F(LimitsTest, MessagesUpToTheLimitAreTakenAndNothingAtIt) {
    start();
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    const size_t limit = 62914560;
    struct Case {
        size_t size;
        std::string reply;
    };
    for (const Case& tc : {Case{limit, "552 5.3.4 Maximum message size exceeded\r\n"},
                           Case{limit + 5000, "552 5.3.4 Maximum message size exceeded\r\n"},
                           Case{limit - 1, "250 2.0.0 OK: queued\r\n"}}) {
        SCOPED_TRACE(tc.size);
        EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
        EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
        EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
        std::string m = messageOf(tc.size);
        ASSERT_EQ(m.size(), tc.size);
        ASSERT_EQ(m.back(), '\n');
        c->send(m);
        EXPECT_EQ(c->cmd("."), tc.reply);
    }
    // Only the one under the limit was kept.
    EXPECT_EQ(keptSizes(), std::vector<size_t>{limit - 1});
    EXPECT_TRUE(logHas("Received a scan from 127.0.0.1 for desk@example.com (60.0 MB)")) << log();
}

constexpr size_t longestCommandLine = 64 * 1024;

TEST_F(LimitsTest, OverlongLineEndsTheConnection) {
    start();
    auto c = connect();
    // 64 KiB of text and a CR could still be a line; one byte more cannot.
    c->send(std::string(longestCommandLine + 2, 'X'));
    EXPECT_EQ(c->reply(), "500 5.4.0 Too long line, closing connection\r\n");
    EXPECT_TRUE(c->closedByServer());
    // The next copier is served as usual.
    auto next = connect();
    EXPECT_EQ(next->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

TEST_F(LimitsTest, OneByteOverTheLongestLineIsAnsweredAtOnce) {
    start();
    auto c = connect();
    // The copier sends the line and waits: the answer must come without another byte.
    c->send(std::string(longestCommandLine + 1, 'X'));
    EXPECT_EQ(c->reply(std::chrono::seconds(30)), "500 5.4.0 Too long line, closing connection\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(LimitsTest, TheLongestLineIsStillACommand) {
    start();
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    std::string name(longestCommandLine - 15, 'n');  // "RCPT TO:<" + name + "@x.io>" is 64 KiB
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    std::string rcpt = "RCPT TO:<" + name + "@x.io>";
    ASSERT_EQ(rcpt.size(), longestCommandLine);
    // Read in full (not cut off as too long), then refused for the address's length.
    EXPECT_EQ(c->cmd(rcpt).substr(0, 10), "501 5.1.3 ");
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

TEST_F(LimitsTest, ASenderStillSendingTheLongLineReadsTheRefusal) {
    start();
    // A copier that writes a 1 MB line in one go and only then reads: the refusal must
    // not be lost to a reset of the connection while its bytes are still arriving.
    Finished r = runPython(R"(
import socket
s = socket.create_connection(('127.0.0.1', 25), timeout=60)
f = s.makefile('rb')
print(f.readline().decode().strip())
s.sendall(b'EHLO ' + b'x' * 1000000 + b'\r\n')
print(f.readline().decode().strip())
print(repr(f.readline()))
)");
    EXPECT_EQ(r.out, "220 ferrovane ESMTP Service Ready\n500 5.4.0 Too long line, closing connection\nb''\n") << r.err;
}

TEST_F(LimitsTest, MessageLinesHaveNoLengthLimit) {
    start();
    // A scan whose base64 has no line breaks: a 2 MB "line" of message data, after DATA
    // and in a BDAT chunk.
    const std::string body(2000000, 'Q');
    Finished r = runPython(R"(
import smtplib, socket, sys
body = b'Q' * int(sys.argv[1])
s = smtplib.SMTP('127.0.0.1', 25, timeout=60)
s.ehlo('MFP-3F')
s.sendmail('scanner@copier', ['desk@example.com'], b'Subject: one line\r\n\r\n' + body + b'\r\n')
s.quit()
c = socket.create_connection(('127.0.0.1', 25), timeout=60)
f = c.makefile('rb')
f.readline()
c.sendall(b'EHLO MFP-3F\r\n')
while f.readline()[3:4] == b'-':
    pass
chunk = b'Subject: chunked\r\n\r\n' + body
c.sendall(b'MAIL FROM:<>\r\nRCPT TO:<desk@example.com>\r\nBDAT %d LAST\r\n' % len(chunk) + chunk)
print(f.readline().decode().strip())
print(f.readline().decode().strip())
print(f.readline().decode().strip())
)",
                           {std::to_string(body.size())});
    EXPECT_EQ(r.out,
              "250 2.0.0 Roger, accepting mail from <>\n250 2.0.0 I'll make sure <desk@example.com> gets this\n"
              "250 2.0.0 OK: queued\n")
        << r.err;
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].eml, "Subject: one line\r\n\r\n" + body + "\r\n");
    EXPECT_EQ(spooled[1].eml, "Subject: chunked\r\n\r\n" + body);
}

TEST_F(LimitsTest, OverlongRecipientAddressesAreRefused) {
    start();
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    c->cmd("MAIL FROM:<scanner@copier>");
    const std::string longest = std::string(1024 - 12, 'd') + "@example.com";
    ASSERT_EQ(longest.size(), 1024u);
    EXPECT_EQ(c->cmd("RCPT TO:<" + longest + ">"), "250 2.0.0 I'll make sure <" + longest + "> gets this\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<d" + longest + ">"),
              "501 5.1.3 Recipient address too long; Ferrovane takes addresses of up to 1024 characters\r\n");
    // The refused one is not part of the message; the accepted one is.
    c->cmd("DATA");
    EXPECT_EQ(c->cmd("Subject: scan\r\n\r\nscan\r\n."), "250 2.0.0 OK: queued\r\n");
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_NE(spooled[0].json.find("\"rcpts\":[\"" + longest + "\"]"), std::string::npos) << spooled[0].json;
}

TEST_F(LimitsTest, TheFourthBadCommandEndsTheConnection) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("FOO"), "500 5.5.2 Syntax errors, FOO command unrecognized\r\n");
    EXPECT_EQ(c->cmd("12 monkeys"), "501 5.5.2 Bad command\r\n");
    EXPECT_EQ(c->cmd(""), "500 5.5.2 Error: bad syntax\r\n");
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");  // good ones don't count
    c->send("BAR\r\n");
    EXPECT_EQ(c->line(), "500 5.5.2 Syntax errors, BAR command unrecognized\r\n");
    EXPECT_EQ(c->line(), "500 5.5.1 Too many errors. Quiting now\r\n");
    EXPECT_TRUE(c->closedByServer());
}

}  // namespace
}  // namespace ferrovane::testing
