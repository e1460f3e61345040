// The device-code sign-in against the fake identity platform, end to end: the code shown,
// the polling with its waits, and what a finished sign-in leaves in the settings and the log.

#include "graph/device_login.h"

#include <atomic>
#include <thread>

#include "auth_fixture.h"
#include "build_config.h"
#include "graph/endpoints.h"
#include "graph/explain.h"

namespace ferrovane::authtest {
namespace {

using testing::eventually;
using testing::MsReply;
using testing::MsRoute;

// The poll task's waits pass on the manual clock instead of in real time.
class DeviceLoginTest : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        clock.install();
        graph::setPollSleepForTest([this](std::chrono::seconds wait) {
            {
                std::lock_guard lock(waitsMu);
                waits.push_back(wait.count());
            }
            clock.advance(wait);
            // Gives the test thread a moment between polls, as real waits would.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    void TearDown() override {
        // Every poll task ends in these tests; none may outlive the fixture it reports to.
        EXPECT_TRUE(eventually([] { return graph::runningLoginPolls() == 0; }, std::chrono::seconds(60)));
        AuthTest::TearDown();
    }
    std::vector<int64_t> seenWaits() {
        std::lock_guard lock(waitsMu);
        return waits;
    }
    bool finished() {
        auto login = graph::currentLogin();
        return login && login->State != "waiting";
    }
    MsReply deviceCode(const nlohmann::json& interval, int64_t expiresIn = 900) {
        nlohmann::json body = {{"device_code", "code-for-the-poll"},
                               {"user_code", "B7K2XQ9PL"},
                               {"verification_uri", "https://microsoft.com/devicelogin"},
                               {"expires_in", expiresIn}};
        if (!interval.is_null()) body["interval"] = interval;
        return MsReply::json(200, body);
    }
    std::string eventsText() {
        std::string all;
        auto events = store::recentEvents();  // newest first
        for (auto it = events.rbegin(); it != events.rend(); ++it) all += it->Text + "\n";
        return all;
    }

    ManualClock clock;
    std::mutex waitsMu;
    std::vector<int64_t> waits;
};

TEST_F(DeviceLoginTest, SignsInEndToEnd) {
    ms.replySequence(MsRoute::token, {MsReply::oauthError("authorization_pending", "AADSTS70016: pending"),
                                      MsReply::oauthError("slow_down", ""), MsReply::oauthError("slow_down", ""),
                                      MsReply::oauthError("authorization_pending", "AADSTS70016: pending")});
    auto started = graph::startLogin();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(started->Method, "device");
    EXPECT_EQ(started->State, "waiting");
    EXPECT_EQ(started->Message, "");
    EXPECT_FALSE(started->UserCode.empty());
    EXPECT_EQ(started->URI, "https://microsoft.com/devicelogin");

    auto asked = ms.requests(MsRoute::devicecode);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].form.at("client_id"), testAppID);
    EXPECT_EQ(asked[0].form.at("scope"), graph::scopeBasic());

    ASSERT_TRUE(eventually([&] { return finished(); }));
    auto login = graph::currentLogin();
    EXPECT_EQ(login->State, "done");
    EXPECT_EQ(login->Message, "scanner@contoso.example");
    EXPECT_EQ(login->UserCode, started->UserCode);

    // Waits: 5, 5 after "authorization_pending", 10 and 15 after each "slow_down", 15 again.
    EXPECT_EQ(seenWaits(), (std::vector<int64_t>{5, 5, 10, 15, 15}));
    auto polls = ms.requests(MsRoute::token);
    ASSERT_EQ(polls.size(), 5u);
    for (const auto& p : polls) {
        EXPECT_EQ(p.form.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
        EXPECT_EQ(p.form.at("client_id"), testAppID);
        EXPECT_EQ(p.form.count("scope"), 0u);
    }
    EXPECT_TRUE(same(polls[0].form.at("device_code"), "fake-device-code-1"));

    store::Config c = store::getConfig();
    EXPECT_EQ(c.Account, "scanner@contoso.example");
    EXPECT_EQ(c.LastRefresh, clock.now());
    EXPECT_FALSE(c.LargeGranted);
    EXPECT_EQ(ms.count(MsRoute::me), 1u);
    EXPECT_TRUE(same(ms.requests(MsRoute::me)[0].header("Authorization"), "Bearer " + ms.issuedAccessTokens().at(0)));
    EXPECT_NE(eventsText().find("Signed in as scanner@contoso.example\n"), std::string::npos);
    EXPECT_EQ(eventsText().find("Mail.ReadWrite"), std::string::npos) << "large scans were not asked for";

    // The refresh token is kept only protected, as base64 of the sealed bytes.
    std::string refresh = ms.issuedRefreshTokens().at(0);
    std::string access = ms.issuedAccessTokens().at(0);
    EXPECT_TRUE(same(storedRefreshToken(), refresh));
    EXPECT_FALSE(same(unbase64(c.RefreshToken), refresh));
    for (const std::string& file : {configText(), logText()}) {
        EXPECT_FALSE(file.empty());
        EXPECT_EQ(file.find(refresh), std::string::npos);
        EXPECT_EQ(file.find(access), std::string::npos);
        EXPECT_EQ(file.find("fake-device-code"), std::string::npos);
    }
    // And the next request uses the signed-in token without asking again.
    ASSERT_TRUE(graph::token().has_value());
    EXPECT_EQ(ms.count(MsRoute::token), 5u);
}

TEST_F(DeviceLoginTest, AMissingOrTooSmallIntervalWaitsFiveSeconds) {
    for (nlohmann::json interval : {nlohmann::json(), nlohmann::json(0), nlohmann::json(-3), nlohmann::json(7)}) {
        SCOPED_TRACE(interval.dump());
        {
            std::lock_guard lock(waitsMu);
            waits.clear();
        }
        ms.replyOnce(MsRoute::devicecode, deviceCode(interval));
        ASSERT_TRUE(graph::startLogin().has_value());
        ASSERT_TRUE(eventually([&] { return finished(); }));
        int64_t want = interval.is_number() && interval.get<int64_t>() >= 1 ? interval.get<int64_t>() : 5;
        EXPECT_EQ(seenWaits(), std::vector<int64_t>{want});
    }
}

TEST_F(DeviceLoginTest, TheCodeExpiresAtTheFirstTestAfterItsLifetime) {
    ms.replyOnce(MsRoute::devicecode, deviceCode(5, 900));
    ms.reply(MsRoute::token, MsReply::oauthError("authorization_pending", "AADSTS70016: pending"));
    ASSERT_TRUE(graph::startLogin().has_value());
    ASSERT_TRUE(eventually([&] { return finished(); }, std::chrono::seconds(60)));
    auto login = graph::currentLogin();
    EXPECT_EQ(login->State, "failed");
    EXPECT_EQ(login->Message, "The code expired. Start again.");
    // Tested before each wait: polls at 5, 10, ... 900 seconds, then the test at 900 ends it.
    EXPECT_EQ(ms.count(MsRoute::token), 180u);
    EXPECT_EQ(store::getConfig().Account, "");
    EXPECT_EQ(eventsText(), "") << "device sign-in failures are only shown, not logged";
}

TEST_F(DeviceLoginTest, AFailedPollIsRepeatedSilently) {
    ms.replySequence(MsRoute::token, {MsReply::text(502, "<html>Bad Gateway</html>", "text/html"),
                                      MsReply::text(200, "not json", "text/plain")});
    ASSERT_TRUE(graph::startLogin().has_value());
    ASSERT_TRUE(eventually([&] { return finished(); }));
    EXPECT_EQ(graph::currentLogin()->State, "done");
    EXPECT_EQ(seenWaits(), (std::vector<int64_t>{5, 5, 5}));
}

TEST_F(DeviceLoginTest, ARefusalShowsTheExplanation) {
    struct Case {
        MsReply reply;
        std::string error, description;
    };
    const Case cases[] = {
        {MsReply::oauthError("access_denied", ""), "access_denied", ""},
        {MsReply::oauthError("expired_token", "AADSTS70020: The provided value for the input parameter "
                                              "'device_code' is not valid.\r\nTrace ID: 9"),
         "expired_token", "AADSTS70020: The provided value for the input parameter 'device_code' is not valid."},
        {MsReply::oauthError("invalid_grant", "AADSTS530035: Access has been blocked by security defaults."),
         "invalid_grant", "AADSTS530035"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ms.replyOnce(MsRoute::token, c.reply);
        ASSERT_TRUE(graph::startLogin().has_value());
        ASSERT_TRUE(eventually([&] { return finished(); }));
        auto login = graph::currentLogin();
        EXPECT_EQ(login->State, "failed");
        EXPECT_EQ(login->Message, graph::explainAuthError(c.error, c.description));
    }
    EXPECT_EQ(store::getConfig().Account, "");
    EXPECT_EQ(store::getConfig().SignInError, "") << "a refused new sign-in doesn't mark the stored one";
}

TEST_F(DeviceLoginTest, AnUnusableDeviceCodeReplyStartsNothing) {
    struct Case {
        MsReply reply;
        std::string text;
    };
    const Case cases[] = {
        {MsReply::oauthError("invalid_client",
                             "AADSTS700016: Application with identifier '00000000-test-app' was not found.\r\nTrace"),
         "couldn't start sign-in: " + graph::explainAuthError("", "AADSTS700016")},
        {MsReply::json(200, {{"user_code", "ABC"}, {"verification_uri", "https://microsoft.com/devicelogin"}}),
         "couldn't start sign-in: Microsoft sign-in failed: "},
        {MsReply::text(503, "<html>down</html>", "text/html"), "couldn't start sign-in: Microsoft sign-in failed: "},
    };
    ASSERT_TRUE(graph::startLogin().has_value());
    ASSERT_TRUE(eventually([&] { return finished(); }));
    auto before = graph::currentLogin();
    size_t polls = ms.count(MsRoute::token);
    for (const auto& c : cases) {
        ms.replyOnce(MsRoute::devicecode, c.reply);
        auto started = graph::startLogin();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().text(), c.text);
        auto now = graph::currentLogin();
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->UserCode, before->UserCode) << "the active sign-in stays as it was";
        EXPECT_EQ(now->State, "done");
    }
    EXPECT_EQ(graph::runningLoginPolls(), 0);
    EXPECT_EQ(ms.count(MsRoute::token), polls);
}

TEST_F(DeviceLoginTest, WithoutAnAppIDNothingIsAsked) {
    graph::setNoAppIDForTest();
    auto started = graph::startLogin();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), graph::noAppIDError);
    EXPECT_EQ(ms.requests().size(), 0u);
}

TEST_F(DeviceLoginTest, ASecondSignInReplacesTheShownOneAndTheLastToFinishWins) {
    // The first code is only approved when the test says so; the second one at once.
    std::atomic<bool> approveFirst{false};
    ms.handle(MsRoute::token, [&](const testing::MsRequest& r) {
        if (r.form.at("device_code") == "fake-device-code-1" && !approveFirst)
            return MsReply::oauthError("authorization_pending", "AADSTS70016: pending");
        return MsReply::tokens("access-" + r.form.at("device_code"), "refresh-" + r.form.at("device_code"));
    });
    graph::setPollSleepForTest([](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });

    auto first = graph::startLogin();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(ms.waitFor(MsRoute::token, 2));
    ms.setMailbox("second@contoso.example", "second@contoso.example");
    auto second = graph::startLogin();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->UserCode, first->UserCode);
    EXPECT_EQ(graph::currentLogin()->UserCode, second->UserCode);

    ASSERT_TRUE(eventually([&] { return graph::currentLogin()->State == "done"; }));
    EXPECT_EQ(graph::currentLogin()->Message, "second@contoso.example");
    EXPECT_EQ(store::getConfig().Account, "second@contoso.example");
    EXPECT_TRUE(same(storedRefreshToken(), "refresh-fake-device-code-2"));

    // The old task kept polling for its own code; when that one is approved it signs in too.
    size_t before = ms.count(MsRoute::token);
    ASSERT_TRUE(ms.waitFor(MsRoute::token, before + 2));
    ms.setMailbox("first@contoso.example", "first@contoso.example");
    approveFirst = true;
    ASSERT_TRUE(eventually([&] { return store::getConfig().Account == "first@contoso.example"; }));
    EXPECT_TRUE(eventually([&] { return same(storedRefreshToken(), "refresh-fake-device-code-1"); }));
    auto shown = graph::currentLogin();
    EXPECT_EQ(shown->UserCode, second->UserCode) << "the older record is no longer shown";
    EXPECT_EQ(shown->Message, "second@contoso.example");
}

TEST_F(DeviceLoginTest, LargeScansAskForReadWriteAndSayWhetherItWasGranted) {
    struct Case {
        std::string granted;
        const char* line;
        bool largeGranted;
    };
    const Case cases[] = {
        {"https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read "
         "https://graph.microsoft.com/Mail.ReadWrite",
         "Scans over 3 MB are allowed: Microsoft granted Mail.ReadWrite", true},
        {"https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read",
         "Microsoft didn't grant Mail.ReadWrite, so scans over 3 MB still can't be sent. An admin may need to approve "
         "it; then sign in again.",
         false},
    };
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        store::resetLogForTest();
        ms.setGrantedScope(c.granted);
        ASSERT_TRUE(graph::startLogin().has_value());
        EXPECT_EQ(ms.requests(MsRoute::devicecode).back().form.at("scope"), graph::scopeLarge());
        ASSERT_TRUE(eventually([&] { return finished(); }));
        EXPECT_EQ(graph::currentLogin()->State, "done");
        EXPECT_EQ(store::getConfig().Account, "scanner@contoso.example");
        EXPECT_EQ(store::getConfig().LargeGranted, c.largeGranted);
        EXPECT_EQ(eventsText(), "Signed in as scanner@contoso.example\n" + std::string(c.line) + "\n");
    }
}

TEST_F(DeviceLoginTest, WhenTheMailboxCantBeReadTheSignInFailsWithThatText) {
    ms.reply(MsRoute::me, MsReply::graphError(403, "ErrorAccessDenied", "Access is denied.\r\nCheck credentials."));
    ASSERT_TRUE(graph::startLogin().has_value());
    ASSERT_TRUE(eventually([&] { return finished(); }));
    auto login = graph::currentLogin();
    EXPECT_EQ(login->State, "failed");
    EXPECT_EQ(login->Message, "Microsoft 365 said 403: Access is denied.");
    EXPECT_EQ(store::getConfig().Account, "");
    EXPECT_FALSE(store::getConfig().RefreshToken.empty()) << "the tokens stay saved";
    EXPECT_EQ(eventsText(), "");
}

TEST(LoginRecord, LeavesOutEmptyCodes) {
    graph::DeviceLogin device{"device", "B7K2XQ9PL", "https://microsoft.com/devicelogin", "waiting", ""};
    EXPECT_EQ(json::write(graph::loginRecord(device)),
              R"({"method":"device","user_code":"B7K2XQ9PL","verification_uri":"https://microsoft.com/devicelogin",)"
              R"("state":"waiting","message":""})");
    graph::DeviceLogin browser{"browser", "", "", "failed", "Microsoft sign-in failed: <x> & y"};
    EXPECT_EQ(json::write(graph::loginRecord(browser)),
              R"({"method":"browser","state":"failed","message":"Microsoft sign-in failed: \u003cx\u003e \u0026 y"})");
}

}  // namespace
}  // namespace ferrovane::authtest
