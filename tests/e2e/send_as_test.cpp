// Sending as the office's shared mailbox from outside: set on the setup server's API, the
// sign-in that grants Mail.Send.Shared through the fake's authorize page, a test message that
// goes out as the shared mailbox to the signed-in one, Microsoft's refusal shown as a problem
// while the scans wait, and the permission no longer asked for once it is off.
#include "setup_server_fixture.h"

namespace ferrovane::testing {
namespace {

const std::string shared = "reception@contoso.example";
const std::string sendShared = "https://graph.microsoft.com/Mail.Send.Shared";

class SendAsSetupTest : public SetupServerTest {
protected:
    HttpReply sendAs(const std::string& address) {
        return action("/api/sendas", nlohmann::json({{"address", address}}).dump());
    }
    std::string lastScopeAsked() {
        auto reqs = ms->requests(MsRoute::token);
        return reqs.empty() ? "" : reqs.back().form["scope"];
    }
    // The "sending" problem of the health verdict, or "" when there is none.
    std::string sendingProblem() {
        auto doc = get("/api/status").json();
        for (const auto& p : doc["health"]["problems"]) {
            if (p["kind"] == "sending") return p["text"];
        }
        return "";
    }
};

TEST_F(SendAsSetupTest, SetSignedInForSentRefusedAndTurnedOff) {
    signIn();
    ms->setMailboxRights(shared, {true, true});
    start();

    // A bad address is refused and nothing is saved.
    HttpReply bad = sendAs("reception");
    EXPECT_EQ(bad.status, 400) << bad.raw;
    EXPECT_NE(bad.json().value("error", "").find("isn't an email address"), std::string::npos) << bad.body;
    EXPECT_FALSE(config().contains("send_as"));

    // Turned on with a sign-in in place: it needs a new one, which asks for Mail.Send.Shared.
    HttpReply on = sendAs(" " + shared + " ");
    ASSERT_EQ(on.status, 200) << on.raw;
    std::string url = on.json().value("auth_url", "");
    ASSERT_EQ(url.rfind(ms->base() + "/organizations/oauth2/v2.0/authorize?", 0), 0u) << on.body;
    EXPECT_NE(url.find("Mail.Send.Shared"), std::string::npos) << url;
    EXPECT_EQ(config()["send_as"], shared);
    auto before = get("/api/status").json();
    EXPECT_EQ(before["send_as"], shared);
    EXPECT_EQ(before["send_as_granted"], false);
    EXPECT_EQ(logCount("Scans now go out as " + shared +
                       "; sign in again to give Ferrovane the extra Microsoft permission"),
              1u)
        << log();

    // Until it is granted, the test message waits and says why.
    ASSERT_EQ(action("/api/test").status, 200);
    ASSERT_TRUE(eventually([&] { return !sendingProblem().empty(); }, 30s)) << log();
    EXPECT_NE(sendingProblem().find("Sign in again under step 1"), std::string::npos) << sendingProblem();
    EXPECT_EQ(ms->count(MsRoute::sendMail), 0u);

    // The browser sign-in: the code is redeemed for the scope that holds Mail.Send.Shared.
    EXPECT_EQ(callback(visitAuthorize(url)).status, 303);
    EXPECT_NE(lastScopeAsked().find(sendShared), std::string::npos) << lastScopeAsked();
    EXPECT_EQ(get("/api/status").json()["send_as_granted"], true);
    EXPECT_EQ(config()["send_as_granted"], true);
    EXPECT_EQ(logCount("Scans go out as " + shared + ": Microsoft granted Mail.Send.Shared"), 1u) << log();

    // The test message goes to the signed-in mailbox's inbox, sent as the shared one.
    ASSERT_EQ(action("/api/test").status, 200);
    ASSERT_TRUE(eventually([&] { return ms->count(MsRoute::sendMail) == 2; }, 30s)) << log();
    for (const auto& sent : ms->requests(MsRoute::sendMail)) {
        EXPECT_EQ(sent.path, "/v1.0/users/" + shared + "/sendMail");
        EXPECT_NE(sent.mime.find("From: Ferrovane <" + shared + ">\r\n"), std::string::npos) << sent.mime;
        EXPECT_NE(sent.mime.find("To: " + mailbox + "\r\n"), std::string::npos) << sent.mime;
    }
    EXPECT_EQ(logCount("Queued a test message to " + mailbox + ", sent as " + shared), 2u) << log();
    ASSERT_TRUE(eventually([&] { return sendingProblem().empty(); }, 30s)) << sendingProblem();
    Finished status = this->status();
    EXPECT_NE(status.out.find("  Sends as              " + shared + " (signed in as " + mailbox + ")\n"),
              std::string::npos)
        << status.out;

    // Microsoft refuses: the scan waits in the queue, nothing goes to the failed folder, the
    // problem says who may not send as whom; once allowed, the next scan clears it.
    ms->setMailboxRights(shared, {false, true});
    ASSERT_EQ(action("/api/test").status, 200);
    ASSERT_TRUE(eventually([&] { return !sendingProblem().empty(); }, 30s)) << log();
    std::string problem = sendingProblem();
    EXPECT_NE(problem.find("Microsoft 365 doesn't let " + mailbox + " send as " + shared + "."), std::string::npos)
        << problem;
    EXPECT_NE(problem.find("Recipients > Mailboxes > " + shared + " > Delegation"), std::string::npos) << problem;
    auto refused = get("/api/status").json();
    EXPECT_EQ(refused["queue"], 1);
    EXPECT_EQ(refused["failed"], 0);
    EXPECT_EQ(refused["health"]["state"], "error");
    EXPECT_EQ(filesIn("failed", ".eml"), 0u);
    EXPECT_NE(log().find("Can't send: Microsoft 365 doesn't let " + mailbox), std::string::npos) << log();

    ms->setMailboxRights(shared, {true, true});
    ASSERT_EQ(action("/api/test").status, 200);
    ASSERT_TRUE(eventually([&] { return get("/api/status").json()["queue"] == 0; }, 30s)) << log();
    EXPECT_EQ(sendingProblem(), "");
    EXPECT_FALSE(config().contains("send_denied"));
    EXPECT_EQ(ms->sentMime().size(), 4u);

    // Off: scans go out as the signed-in mailbox again, and the permission is no longer asked for.
    HttpReply off = sendAs("");
    ASSERT_EQ(off.status, 200) << off.raw;
    EXPECT_EQ(off.json()["send_as"], "");
    EXPECT_FALSE(config().contains("send_as"));
    EXPECT_EQ(logCount("Scans go out as the signed-in mailbox again"), 1u);
    size_t refreshes = ms->count(MsRoute::token);
    ASSERT_EQ(action("/api/test").status, 200);
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 5; }, 30s)) << log();
    EXPECT_EQ(ms->requests(MsRoute::sendMail).back().path, "/v1.0/me/sendMail");
    EXPECT_GT(ms->count(MsRoute::token), refreshes) << "the access token with the old permission was dropped";
    EXPECT_EQ(lastScopeAsked().find("Mail.Send.Shared"), std::string::npos) << lastScopeAsked();
}

// Already granted, or nobody signed in: setting the address starts no sign-in.
TEST_F(SendAsSetupTest, NoSignInWhenGrantedOrSignedOut) {
    signIn();
    store::updateConfig([](store::Config& c) { c.SendAsGranted = true; });
    start();
    HttpReply granted = sendAs(shared);
    ASSERT_EQ(granted.status, 200) << granted.raw;
    EXPECT_EQ(granted.json()["send_as"], shared);
    EXPECT_EQ(logCount("Scans now go out as " + shared + "\r\n"), 1u) << log();
    ASSERT_EQ(action("/api/signout").status, 200);
    HttpReply signedOut = sendAs("scans@contoso.example");
    ASSERT_EQ(signedOut.status, 200) << signedOut.raw;
    EXPECT_EQ(signedOut.json()["send_as"], "scans@contoso.example");
}

}  // namespace
}  // namespace ferrovane::testing
