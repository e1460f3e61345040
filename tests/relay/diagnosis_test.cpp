// Copier diagnoses through the whole intake: listenSMTP on a free port, raw clients.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnosis_fixture.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::eventually;

TEST_F(DiagnosisTest, SSLWhileOffIsReportedOncePerCopierEveryTenMinutes) {
    start(false);
    const Recorded ssl{"warn", 60, problemText(problemSSL, "127.0.0.1")};
    tlsHello();
    EXPECT_EQ(events(), std::vector<Recorded>{ssl});
    EXPECT_EQ(countOf(log(), ssl.text), 1u);

    // Again within 10 minutes: nothing.
    tlsHello();
    clockAhead(9min);
    tlsHello();
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(countOf(log(), ssl.text), 1u);

    // Another copier is its own case.
    tlsHello("127.0.0.2");
    EXPECT_EQ(events().back(), (Recorded{"warn", 60, problemText(problemSSL, "127.0.0.2")}));

    // 10 minutes after the first report, the same copier is reported again.
    clockAhead(10min + 1s);
    tlsHello();
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(events().back(), ssl);
    EXPECT_EQ(countOf(log(), ssl.text), 2u);
}

TEST_F(DiagnosisTest, StartTLSWhileOff) {
    start(false);
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    EXPECT_EQ(c->cmd("STARTTLS"), "502 5.5.1 TLS not supported\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    const Recorded expected{"warn", 60, problemText(problemStartTLS, "127.0.0.1")};
    EXPECT_TRUE(eventually([&] { return events() == std::vector<Recorded>{expected}; }));
    EXPECT_EQ(countOf(log(), expected.text), 1u);
}

TEST_F(DiagnosisTest, PlainVisitIsLoggedButNotAJournalEvent) {
    start(false);
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    c->cmd("QUIT");
    EXPECT_TRUE(eventually([&] { return log().find(problemText(problemLeft, "127.0.0.1")) != std::string::npos; }));
    EXPECT_TRUE(events().empty());
}

TEST_F(DiagnosisTest, MailThenDroppedIsNotReported) {
    start(false);
    {
        auto c = connect("127.0.0.3");
        c->cmd("EHLO MFP-3F");
        c->cmd("MAIL FROM:<scanner@copier>");
    }
    auto later = connect("127.0.0.4");
    later->cmd("QUIT");
    EXPECT_TRUE(eventually([&] { return log().find(problemText(problemLeft, "127.0.0.4")) != std::string::npos; }));
    EXPECT_EQ(log().find("127.0.0.3"), std::string::npos) << log();
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace ferrovane::relay
