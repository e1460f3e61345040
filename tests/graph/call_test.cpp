// The Graph request layer against the fake Microsoft: tokens on every request, failed
// replies turned into graphError, the 401 that drops the cached token, and the test that
// decides between retrying and giving up.

#include "graph/call.h"

#include "auth_fixture.h"
#include "graph/send.h"

namespace ferrovane::authtest {
namespace {

using testing::MsReply;
using testing::MsRoute;

class CallTest : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        plantSignIn("seed-refresh");
    }
    std::string me() { return graph::graphBase() + "/me?$select=mail,userPrincipalName"; }
};

TEST_F(CallTest, SendsTheAccessTokenAndDecodesTheReply) {
    json::Table out;
    Error err = graph::call("GET", me(), "", "", &out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.value("mail", ""), "scanner@contoso.example");

    auto reqs = ms.requests(MsRoute::me);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1.0/me?$select=mail,userPrincipalName");
    auto issued = ms.issuedAccessTokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_TRUE(same(reqs[0].header("Authorization"), "Bearer " + issued[0]));
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
}

TEST_F(CallTest, ContentTypeOnlyWhenGiven) {
    json::Table created;
    ASSERT_FALSE(graph::call("POST", graph::graphBase() + "/me/messages", "application/json", R"({"subject":"x"})",
                             &created));
    std::string id = created.value("id", "");
    ASSERT_FALSE(id.empty());
    Error err = graph::call("POST", graph::graphBase() + "/me/messages/" + id + "/send", "", "");
    ASSERT_FALSE(err) << err.text();

    auto sends = ms.requests(MsRoute::sendDraft);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0].hasHeader("Content-Type"));
    EXPECT_EQ(sends[0].body, "");
    EXPECT_EQ(ms.requests(MsRoute::createDraft).at(0).header("Content-Type"), "application/json");
    ASSERT_EQ(ms.drafts().size(), 1u);
    EXPECT_TRUE(ms.drafts()[0].sent);
}

TEST_F(CallTest, A401DropsTheCachedTokenAndTheNextCallRefreshes) {
    ASSERT_FALSE(graph::call("GET", me(), "", ""));
    ASSERT_EQ(ms.count(MsRoute::token), 1u);

    ms.revokeAccessTokens();
    Error err = graph::call("GET", me(), "", "");
    ASSERT_TRUE(err.is(ErrorKind::graph));
    EXPECT_EQ(err.find(ErrorKind::graph)->code(), 401);
    EXPECT_EQ(err.text(), "Microsoft 365 said 401: Lifetime validation failed, the token is expired.");
    EXPECT_EQ(ms.count(MsRoute::token), 1u) << "call must not retry by itself";

    Error again = graph::call("GET", me(), "", "");
    EXPECT_FALSE(again) << again.text();
    EXPECT_EQ(ms.count(MsRoute::token), 2u);
    auto reqs = ms.requests(MsRoute::me);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(same(reqs[2].header("Authorization"), reqs[1].header("Authorization")));
}

struct FailedReply {
    const char* name;
    MsReply reply;
    int status;
    const char* text;
};

void PrintTo(const FailedReply& r, std::ostream* os) { *os << r.name; }

class CallFailureTest : public CallTest, public ::testing::WithParamInterface<FailedReply> {};

TEST_P(CallFailureTest, BecomesAGraphError) {
    ms.reply(MsRoute::me, GetParam().reply);
    Error err = graph::call("GET", me(), "", "");
    ASSERT_TRUE(err.is(ErrorKind::graph)) << err.text();
    EXPECT_EQ(err.code(), GetParam().status);
    EXPECT_EQ(err.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CallFailureTest,
    ::testing::Values(
        FailedReply{"NotJSON", MsReply::text(502, "<html>Bad Gateway</html>", "text/html"), 502,
                    "Microsoft 365 said 502: "},
        FailedReply{"MultiLine",
                    MsReply::graphError(400, "ErrorInvalidRecipients",
                                        "At least one recipient isn't valid.\r\nRecipient 'x' is not resolved."),
                    400, "Microsoft 365 said 400: At least one recipient isn't valid."},
        FailedReply{"LineFeedOnly", MsReply::graphError(503, "ServiceUnavailable", "Try later\nDetails"), 503,
                    "Microsoft 365 said 503: Try later"},
        FailedReply{"ErrorNotAnObject", MsReply::json(429, {{"error", "throttled"}}), 429,
                    "Microsoft 365 said 429: "},
        FailedReply{"Redirect", MsReply::text(304, "", ""), 304, "Microsoft 365 said 304: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Graph names its wait in seconds; anything else is no wait at all, and no reply holds the
// sender back for more than an hour.
TEST_F(CallTest, TheWaitGraphAsksForTravelsWithTheError) {
    struct WaitCase {
        const char* header;
        std::optional<int> seconds;
    };
    const std::vector<WaitCase> cases = {
        {"2", 2},        {" 30 ", 30},  {"0", 0},
        {"7200", 3600},  {"99999999999999999999", 3600},
        {"", {}},        {"-1", {}},    {"1.5", {}},
        {"Wed, 21 Oct 2026 07:28:00 GMT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        MsReply reply = MsReply::graphError(429, "TooManyRequests", "Slow down");
        if (*c.header) reply.headers.emplace_back("Retry-After", c.header);
        ms.replyOnce(MsRoute::me, reply);
        Error err = graph::call("GET", me(), "", "");
        EXPECT_EQ(err.code(), 429);
        EXPECT_EQ(err.text(), "Microsoft 365 said 429: Slow down") << "the wait is not part of the words";
        auto wait = graph::retryAfter(err);
        if (c.seconds && *c.seconds > 0) {
            ASSERT_TRUE(wait.has_value());
            EXPECT_EQ(wait->count(), *c.seconds);
        } else {
            EXPECT_FALSE(wait.has_value());
        }
    }
}

TEST_F(CallTest, AnEmptySuccessfulReplyFailsOnlyWhenARecordWasExpected) {
    ms.reply(MsRoute::me, MsReply::text(200, "", ""));
    json::Table out;
    Error withRecord = graph::call("GET", me(), "", "", &out);
    EXPECT_TRUE(withRecord);
    EXPECT_FALSE(graph::permanent(withRecord));
    EXPECT_FALSE(graph::call("GET", me(), "", ""));
}

TEST_F(CallTest, TokenFailuresReachTheCallerUnchangedAndNothingIsSent) {
    graph::signOut();
    Error err = graph::call("GET", me(), "", "");
    EXPECT_EQ(err.kind(), ErrorKind::signedOut);
    EXPECT_EQ(err.text(), "signed out");
    EXPECT_EQ(ms.count(MsRoute::me), 0u);
}

TEST_F(CallTest, TransportFailuresAreReturned) {
    graph::setEndpointsForTest(ms.base(), "http://127.0.0.1:1");
    ASSERT_TRUE(graph::token().has_value());
    Error err = graph::call("GET", graph::graphBase() + "/me", "", "");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.is(ErrorKind::graph));
    EXPECT_FALSE(graph::permanent(err));
}

TEST_F(CallTest, WhoAmIPrefersMailAndFallsBackToTheUserPrincipalName) {
    auto mail = graph::whoAmI();
    ASSERT_TRUE(mail.has_value()) << mail.error().text();
    EXPECT_EQ(*mail, "scanner@contoso.example");

    ms.setMailbox("", "copier@contoso.onmicrosoft.com");  // "mail": null, as Graph sends it
    auto upn = graph::whoAmI();
    ASSERT_TRUE(upn.has_value()) << upn.error().text();
    EXPECT_EQ(*upn, "copier@contoso.onmicrosoft.com");

    ms.setMailbox("", "");  // neither: no mailbox to send as
    auto nameless = graph::whoAmI();
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().text(), "Microsoft 365 didn't say which mailbox this is");

    ms.reply(MsRoute::me, MsReply::graphError(403, "ErrorAccessDenied", "Access is denied."));
    auto denied = graph::whoAmI();
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(), "Microsoft 365 said 403: Access is denied.");
}

TEST(Permanent, DecidesBetweenRetryingAndGivingUp) {
    struct Case {
        const char* name;
        Error err;
        bool permanent;
    };
    Error timeout("no reply from graph.microsoft.com in time", ErrorKind::timeout);
    const Case cases[] = {
        {"403", graph::graphError(403, "Access is denied."), true},
        {"400", graph::graphError(400, ""), true},
        {"404 wrapped", Error::wrap("couldn't create the draft: ", graph::graphError(404, "")), true},
        {"499", graph::graphError(499, ""), true},
        {"401", graph::graphError(401, ""), false},
        {"429", graph::graphError(429, ""), false},
        {"500", graph::graphError(500, ""), false},
        {"503", graph::graphError(503, ""), false},
        {"302", graph::graphError(302, ""), false},
        {"timeout", timeout, false},
        {"signed out", graph::errSignedOut(), false},
        {"plain", Error("couldn't reach graph.microsoft.com: Connection refused"), false},
        {"too big", graph::tooBigError(40000000, false), true},
        {"unreadable wrapped",
         Error::wrap("couldn't send the scan: ", graph::unreadableError(Error("the scan has no message body"))), true},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::permanent(c.err), c.permanent) << c.name;
}

TEST(GraphErrors, TextsKindsAndWrapping) {
    Error g = graph::graphError(502, "");
    EXPECT_EQ(g.text(), "Microsoft 365 said 502: ");
    EXPECT_EQ(g.kind(), ErrorKind::graph);
    EXPECT_EQ(g.code(), 502);

    Error cause = Error::wrap("the attachment can't be read: ", Error("bad base64", ErrorKind::timeout));
    Error u = graph::unreadableError(cause);
    EXPECT_EQ(u.text(), cause.text());
    EXPECT_EQ(u.kind(), ErrorKind::unreadable);
    EXPECT_TRUE(u.is(ErrorKind::timeout)) << "the cause stays testable through it";
}

}  // namespace
}  // namespace ferrovane::authtest
