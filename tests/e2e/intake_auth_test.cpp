// Copiers sign in with whatever someone typed into them: every AUTH succeeds, and none is
// needed.
#include <gtest/gtest.h>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

// Walks through sign-in exchanges and then hands over a scan on the same connection, whatever the
// exchange's outcome. The first test is a table: each case gets a new connection and lists the
// lines to send with the exact replies expected. The second leaves the exchange to swaks, once per
// mechanism, and reads its transcript. Each test starts the service once and at the end compares
// the number of spooled messages with the number of visits.
class AuthTest : public IntakeTest {};

// One line to send and the complete reply to it, code and line end included, since the comparison
// is exact.
struct Step {
    std::string send;
    std::string reply;
};

struct AuthCase {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(AuthTest, AnyMechanismAndAnyCredentialsSucceed) {
    start();
    const std::string ok = "235 2.0.0 Authentication succeeded\r\n";
    const std::vector<AuthCase> cases{
        // "Username:" and "Password:", base64-encoded.
        {"LOGIN without a user name",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"c2Nhbm5lcg==", "334 UGFzc3dvcmQ6\r\n"}, {"c2VjcmV0", ok}}},
        {"LOGIN with the user name", {{"AUTH LOGIN c2Nhbm5lcg==", "334 UGFzc3dvcmQ6\r\n"}, {"c2VjcmV0", ok}}},
        {"LOGIN lower case, empty password", {{"auth login", "334 VXNlcm5hbWU6\r\n"}, {"", "334 UGFzc3dvcmQ6\r\n"}, {"", ok}}},
        {"PLAIN with the response", {{"AUTH PLAIN AHNjYW5uZXIAc2VjcmV0", ok}}},                  // "\0scanner\0secret"
        {"PLAIN with an identity", {{"AUTH PLAIN YWRtaW4Ac2Nhbm5lcgB3cm9uZw==", ok}}},         // "admin\0scanner\0wrong"
        {"PLAIN asked for", {{"AUTH PLAIN", "334 \r\n"}, {"AHgAeQ==", ok}}},                     // "\0x\0y"
        {"an unknown mechanism runs PLAIN", {{"AUTH CRAM-MD5", "334 \r\n"}, {"AHgAeQ==", ok}}},
        {"PLAIN of two parts", {{"AUTH PLAIN c2Nhbm5lcgBzZWNyZXQ=", "535 5.7.8 Authentication failed: sasl: invalid response\r\n"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = connect();
        c->cmd("EHLO MFP-3F");
        // The steps depend on each other: after a bare AUTH LOGIN the next line is taken as the
        // user name and the one after as the password, so they run in order on one connection.
        for (const auto& step : tc.steps) EXPECT_EQ(c->cmd(step.send), step.reply) << step.send;
        // Signed in or not, the scan is taken.
        EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
        EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
        EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
        EXPECT_EQ(c->cmd("Subject: auth\r\n\r\nscan\r\n."), "250 2.0.0 OK: queued\r\n");
        EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    }
    // Holds for the case answered with 535 too: 8 cases, 8 messages.
    EXPECT_EQ(queue().size(), cases.size());
}

TEST_F(AuthTest, SwaksSignsInWithEitherMechanism) {
    start();
    for (const char* mechanism : {"LOGIN", "PLAIN"}) {
        Finished r = runProgram({swaks, "--server", "127.0.0.1:25", "--to", "desk@example.com", "--auth", mechanism,
                                 "--auth-user", "scanner", "--auth-password", "not-checked"},
                                {}, "", 120s);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // swaks puts "<-  " before a reply the server sent unencrypted, so this matches the
        // server's words.
        EXPECT_NE(r.out.find("<-  235 2.0.0 Authentication succeeded"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<-  250 2.0.0 OK: queued"), std::string::npos) << r.out;
    }
    EXPECT_EQ(queue().size(), 2u);
}

}  // namespace
}  // namespace ferrovane::testing
