// What a client sees, command by command: each case is one fresh connection, a list of
// lines sent and the exact replies expected.

#include "smtp/harness.h"

namespace ferrovane::smtp::testing {
namespace {

struct Step {
    std::string send;
    std::string expect;
};

struct Conversation {
    const char* name;
    std::vector<Step> steps;
};

const std::string ehloReply =
    "250-Hello copier.local\r\n"
    "250-PIPELINING\r\n"
    "250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-CHUNKING\r\n"
    "250-AUTH PLAIN LOGIN\r\n"
    "250-SIZE 1000\r\n"
    "250 LIMITS RCPTMAX=3\r\n";

const Conversation conversations[] = {
    {"EHLO lists the extensions in order", {{"EHLO copier.local", ehloReply}}},
    {"EHLO keeps the whole argument", {{"EHLO a b", "250-Hello a b\r\n250-PIPELINING\r\n250-8BITMIME\r\n"
                                                    "250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n250-AUTH PLAIN LOGIN\r\n"
                                                    "250-SIZE 1000\r\n250 LIMITS RCPTMAX=3\r\n"}}},
    {"HELO answers with the argument up to its first space", {{"HELO printer  room 2", "250 2.0.0 Hello printer\r\n"}}},
    {"lower-case commands", {{"helo x", "250 2.0.0 Hello x\r\n"}, {"noop", "250 2.0.0 I have successfully done nothing\r\n"}}},
    {"a bare CR in the client's name is not echoed as a line end",
     {{"HELO a\rb", "250 2.0.0 Hello a b\r\n"},
      {"EHLO a\rb", "250-Hello a b\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n"
                    "250-AUTH PLAIN LOGIN\r\n250-SIZE 1000\r\n250 LIMITS RCPTMAX=3\r\n"}}},
    {"EHLO without a name", {{"EHLO", "501 5.5.2 Domain/address argument required for EHLO\r\n"}}},
    {"MAIL before HELO", {{"MAIL FROM:<a@example.com>", "502 5.5.1 Please introduce yourself first.\r\n"}}},
    {"RCPT, DATA, BDAT, AUTH and STARTTLS before HELO",
     {{"RCPT TO:<a@example.com>", "502 5.5.1 Please introduce yourself first.\r\n"},
      {"DATA", "502 5.5.1 Please introduce yourself first.\r\n"},
      {"AUTH PLAIN", "502 5.5.1 Please introduce yourself first.\r\n"},
      {"STARTTLS", "502 5.5.1 Please introduce yourself first.\r\n"}}},
    {"RCPT before MAIL", {{"HELO x", "250 2.0.0 Hello x\r\n"}, {"RCPT TO:<a@example.com>", "502 5.5.1 Missing MAIL FROM command.\r\n"}}},
    {"DATA before RCPT",
     {{"HELO x", "250 2.0.0 Hello x\r\n"},
      {"DATA", "502 5.5.1 Missing RCPT TO command.\r\n"},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
      {"DATA", "502 5.5.1 Missing RCPT TO command.\r\n"}}},
    {"MAIL and RCPT accepted",
     {{"EHLO x", ""},
      {"MAIL FROM:<scan@copier.local>", "250 2.0.0 Roger, accepting mail from <scan@copier.local>\r\n"},
      {"RCPT TO:<desk@example.com>", "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n"}}},
    {"careless but readable paths",
     {{"EHLO x", ""},
      {"mail from: <a@b.c> size=10 body=8bitmime", "250 2.0.0 Roger, accepting mail from <a@b.c>\r\n"},
      {"RCPT TO:d@e.f", "250 2.0.0 I'll make sure <d@e.f> gets this\r\n"},
      {"RCPT TO:<@relay.example:g@h.i>", "250 2.0.0 I'll make sure <g@h.i> gets this\r\n"}}},
    {"paths that cannot be read",
     {{"EHLO x", ""},
      {"MAIL FROM:<a@b.c", "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>\r\n"},
      {"MAIL TO:<a@b.c>", "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>\r\n"},
      {"MAIL FROM:<a@b.c>x", "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>\r\n"},
      {"MAIL FROM:<a@b.c> NOPE=1", "555 5.5.4 Unsupported MAIL FROM parameter NOPE\r\n"},
      {"MAIL FROM:<a@b.c> BODY=BINARYMIME", "501 5.5.4 Unsupported BODY value\r\n"},
      {"MAIL FROM:<a@b.c> SIZE=12x", "501 5.5.4 Unable to parse SIZE as an integer\r\n"},
      {"MAIL FROM:<a@b.c>", "250 2.0.0 Roger, accepting mail from <a@b.c>\r\n"},
      {"MAIL FROM:<a@b.c>", "503 5.5.1 Nested MAIL command\r\n"},
      {"RCPT TO:<>", "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>\r\n"},
      {"RCPT TO:<x@y.z> NOTIFY=NEVER", "555 5.5.4 Unsupported RCPT TO parameter NOTIFY\r\n"}}},
    {"MAIL SIZE at and over the limit",
     {{"EHLO x", ""},
      {"MAIL FROM:<> SIZE=1001", "552 5.3.4 Max message size exceeded\r\n"},
      {"MAIL FROM:<> SIZE=99999999999999999999999", "552 5.3.4 Max message size exceeded\r\n"},
      {"MAIL FROM:<> SIZE=1000", "250 2.0.0 Roger, accepting mail from <>\r\n"}}},
    {"the recipient limit, and RSET starts over",
     {{"EHLO x", ""},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
      {"RCPT TO:<a@x>", "250 2.0.0 I'll make sure <a@x> gets this\r\n"},
      {"RCPT TO:<b@x>", "250 2.0.0 I'll make sure <b@x> gets this\r\n"},
      {"RCPT TO:<c@x>", "250 2.0.0 I'll make sure <c@x> gets this\r\n"},
      {"RCPT TO:<d@x>", "452 4.5.3 Maximum limit of 3 recipients reached\r\n"},
      {"RSET", "250 2.0.0 Session reset\r\n"},
      {"RCPT TO:<a@x>", "502 5.5.1 Missing MAIL FROM command.\r\n"},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
      {"RCPT TO:<d@x>", "250 2.0.0 I'll make sure <d@x> gets this\r\n"}}},
    {"refusals of the session: its own enhanced code, or class.0.0",
     {{"EHLO x", ""},
      {"MAIL FROM:<refused@example.com>", "550 5.7.1 Sender refused\r\n"},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
      {"RCPT TO:<full@example.com>", "452 4.0.0 Too many recipients\r\n"}}},
    {"a refused greeting leaves no session",
     {{"EHLO outsider", "554 5.0.0 Not from here\r\n"},
      {"MAIL FROM:<>", "502 5.5.1 Please introduce yourself first.\r\n"},
      {"HELO outsider", "554 5.0.0 Not from here\r\n"},
      {"NOOP", "250 2.0.0 I have successfully done nothing\r\n"}}},
    {"a refused greeting after an accepted one drops the old session",
     {{"EHLO x", ""},
      {"EHLO outsider", "554 5.0.0 Not from here\r\n"},
      {"MAIL FROM:<>", "502 5.5.1 Please introduce yourself first.\r\n"}}},
    {"the library's other replies",
     {{"NOOP", "250 2.0.0 I have successfully done nothing\r\n"},
      {"RSET", "250 2.0.0 Session reset\r\n"},
      {"VRFY someone", "252 2.5.0 Cannot VRFY user, but will accept message\r\n"},
      {"HELP", "502 5.5.1 HELP command not implemented\r\n"},
      {"EXPN list", "502 5.5.1 EXPN command not implemented\r\n"},
      {"TURN", "502 5.5.1 TURN command not implemented\r\n"},
      {"SAML FROM:<a>", "502 5.5.1 SAML command not implemented\r\n"},
      {"SEND FROM:<a>", "502 5.5.1 SEND command not implemented\r\n"},
      {"soml FROM:<a>", "502 5.5.1 SOML command not implemented\r\n"},
      {"LHLO x", "500 5.5.1 This is not a LMTP server\r\n"},
      {"HELO x", "250 2.0.0 Hello x\r\n"},
      {"STARTTLS", "502 5.5.1 TLS not supported\r\n"}}},
    {"three errors are tolerated",
     {{"XYZZY", "500 5.5.2 Syntax errors, XYZZY command unrecognized\r\n"},
      {"", "500 5.5.2 Error: bad syntax\r\n"},
      {"12 monkeys", "501 5.5.2 Bad command\r\n"},
      {"NOOP", "250 2.0.0 I have successfully done nothing\r\n"}}},
    {"bare line feeds end lines too", {{"NOOP\n", "250 2.0.0 I have successfully done nothing\r\n"}}},
    {"AUTH PLAIN with an initial response",
     {{"EHLO x", ""},
      {"AUTH PLAIN AHVzZXIAcGFzcw==", "235 2.0.0 Authentication succeeded\r\n"},
      {"AUTH PLAIN AHVzZXIAcGFzcw==", "503 5.5.1 Already authenticated\r\n"}}},
    {"AUTH PLAIN without an initial response gets an empty challenge",
     {{"EHLO x", ""}, {"AUTH PLAIN", "334 \r\n"}, {"YWRtaW4AdXNlcgBwYXNz", "235 2.0.0 Authentication succeeded\r\n"}}},
    {"AUTH LOGIN step by step",
     {{"EHLO x", ""},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"dXNlcg==", "334 UGFzc3dvcmQ6\r\n"},
      {"cGFzcw==", "235 2.0.0 Authentication succeeded\r\n"}}},
    {"AUTH LOGIN with the user name on the command line",
     {{"EHLO x", ""}, {"auth login dXNlcg==", "334 UGFzc3dvcmQ6\r\n"}, {"cGFzcw==", "235 2.0.0 Authentication succeeded\r\n"}}},
    {"AUTH cancelled, bad base64, bad PLAIN, wrong password",
     {{"EHLO x", ""},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"*", "501 5.0.0 Negotiation cancelled\r\n"},
      {"AUTH PLAIN %%%", "501 5.5.2 Invalid base64 data\r\n"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
      {"not base64!", "501 5.5.2 Invalid base64 data\r\n"},
      {"AUTH PLAIN dXNlcg==", "535 5.7.8 Authentication failed: sasl: invalid response\r\n"},
      {"AUTH PLAIN AHUAd3Jvbmc=", "535 5.7.8 Authentication failed: invalid credentials\r\n"},
      {"AUTH XREFUSE", "504 5.5.4 Unsupported mechanism\r\n"},
      {"AUTH", "501 5.5.4 Malformed AUTH command\r\n"},
      {"AUTH CRAM-MD5 AHUAcA==", "235 2.0.0 Authentication succeeded\r\n"}}},
    {"AUTH during a transaction",
     {{"EHLO x", ""},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
      {"AUTH PLAIN AHUAcA==", "503 5.5.1 AUTH is not allowed during a mail transaction\r\n"}}},
};

class RepliesTest : public ServerTest {};

TEST_F(RepliesTest, Conversations) {
    start();
    for (const auto& conv : conversations) {
        SCOPED_TRACE(conv.name);
        auto c = connect();
        for (const auto& step : conv.steps) {
            std::string got = c->cmd(step.send);
            if (!step.expect.empty()) {
                EXPECT_EQ(got, step.expect) << "after " << step.send;
            }
        }
    }
}

TEST_F(RepliesTest, TheCopiersLimitsAppearInEHLO) {
    options.maxMessageBytes = 62914560;
    options.maxRecipients = 100;
    options.maxLineLength = 64 * 1024;
    start();
    auto c = connect();
    std::string r = c->cmd("EHLO printer");
    EXPECT_NE(r.find("250-SIZE 62914560\r\n250 LIMITS RCPTMAX=100\r\n"), std::string::npos) << r;
    EXPECT_EQ(c->cmd("MAIL FROM:<> SIZE=62914561"), "552 5.3.4 Max message size exceeded\r\n");
    EXPECT_EQ(c->cmd("MAIL FROM:<> SIZE=62914560"), "250 2.0.0 Roger, accepting mail from <>\r\n");
}

TEST_F(RepliesTest, NoAuthWithoutTLSUnlessAllowed) {
    options.allowInsecureAuth = false;
    start();
    auto c = connect();
    std::string r = c->cmd("EHLO x");
    EXPECT_EQ(r.find("AUTH"), std::string::npos) << r;
    EXPECT_EQ(c->cmd("AUTH PLAIN AHUAcA=="), "523 5.7.10 TLS is required\r\n");
}

TEST_F(RepliesTest, QuitSaysByeAndCloses) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(RepliesTest, TheFourthErrorClosesTheConnection) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("BOGUS"), "500 5.5.2 Syntax errors, BOGUS command unrecognized\r\n");
    EXPECT_EQ(c->cmd("LHLO x"), "500 5.5.1 This is not a LMTP server\r\n") << "not one of the counted errors";
    EXPECT_EQ(c->cmd(""), "500 5.5.2 Error: bad syntax\r\n");
    EXPECT_EQ(c->cmd("MAIL FROM:<>"), "502 5.5.1 Please introduce yourself first.\r\n") << "not counted either";
    EXPECT_EQ(c->cmd("-bad-"), "501 5.5.2 Bad command\r\n");
    EXPECT_EQ(c->cmd("AGAIN"), "500 5.5.2 Syntax errors, AGAIN command unrecognized\r\n");
    EXPECT_EQ(c->reply(), "500 5.5.1 Too many errors. Quiting now\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(RepliesTest, ARefusedGreetingEndsTheConversationWhenAsked) {
    options.refusedGrace = 300ms;
    start();
    for (const std::string next : {"NOOP", "EHLO outsider", "MAIL FROM:<>"}) {
        auto c = connect();
        EXPECT_EQ(c->cmd("EHLO outsider"), "554 5.0.0 Not from here\r\n");
        EXPECT_EQ(c->cmd(next), "554 5.0.0 Not from here\r\n") << next;
        EXPECT_TRUE(c->closedByServer());
    }
    {
        auto c = connect();
        c->cmd("HELO outsider");
        EXPECT_EQ(c->cmd("quit"), "221 2.0.0 Bye\r\n");
        EXPECT_TRUE(c->closedByServer());
    }
    {
        // Silent after the refusal: ended by the shorter time limit.
        auto c = connect();
        c->cmd("EHLO outsider");
        EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
        EXPECT_TRUE(c->closedByServer());
    }
}

TEST_F(RepliesTest, SessionsComeAndGoWithGreetings) {
    start();
    {
        auto c = connect();
        c->cmd("EHLO one");
        c->cmd("HELO two");
        c->cmd("QUIT");
        EXPECT_TRUE(c->closedByServer());
    }
    ASSERT_TRUE(eventually([&] { return record.count("logout") == 2; }));
    auto events = record.eventList();
    std::vector<std::string> want = {"session one", "logout", "session two", "logout"};
    EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace ferrovane::smtp::testing
