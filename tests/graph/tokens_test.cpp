// The token store against the fake identity platform: when a refresh happens, what is
// stored, what is recorded when the sign-in lapses, and that secrets stay protected.

#include "graph/tokens.h"

#include <filesystem>
#include <thread>

#include "auth_fixture.h"
#include "graph/endpoints.h"

namespace ferrovane::authtest {
namespace {

using testing::MsReply;
using testing::MsRoute;

const std::string readWrite = "https://graph.microsoft.com/Mail.ReadWrite";
// Scopes are full permission names parted by spaces, as in a token reply. Tests append readWrite
// or a shared permission to this to widen the grant.
const std::string sendOnly = "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read";
// This is the text kept in the config. The error handed to the caller in the same situation says
// just "signed out".
const char* unreadable = "The stored Microsoft 365 sign-in can't be read on this PC. Sign in again on the setup page.";

// Adds a clock that tests move by hand, so lifetimes of hours can be checked without waiting and
// recorded times can be compared exactly.
class TokenTest : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        clock.install();
    }
    ManualClock clock;
};

// The second call has to be answered from the cache, and the one request made is checked field by
// field as an OAuth refresh grant.
TEST_F(TokenTest, TwoCallsWithinTheLifetimeMakeOneRequest) {
    plantSignIn("seed-refresh");
    auto first = graph::token();
    auto second = graph::token();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(same(*first, *second));
    EXPECT_TRUE(same(*first, ms.issuedAccessTokens().at(0)));

    auto reqs = ms.requests(MsRoute::token);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].form.at("grant_type"), "refresh_token");
    EXPECT_EQ(reqs[0].form.at("client_id"), testAppID);
    EXPECT_TRUE(same(reqs[0].form.at("refresh_token"), "seed-refresh"));
    EXPECT_EQ(reqs[0].form.at("scope"), graph::scopeBasic());
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Exact equality works because the clock stands still unless a test advances it.
    EXPECT_EQ(store::getConfig().LastRefresh, clock.now());
}

// The reuse time is the lifetime less 120 seconds: 3600 gives 3480 and 121 gives 1, while 120
// gives 0, so such a token is fetched anew for each call. The huge lifetime is first cut to 86400,
// which leaves 86280; without the cut, adding it to the current time could overflow.
TEST_F(TokenTest, TokensAreRenewedTwoMinutesBeforeTheyLapse) {
    struct Case {
        int64_t expiresIn;
        int64_t reusedUntil;  // seconds after the reply during which the token is reused; -1 never
    };
    // A lifetime beyond reason is held to a day; a negative one is none.
    for (Case c : {Case{3600, 3480}, Case{121, 1}, Case{120, -1}, Case{60, -1}, Case{3601111111111110990, 86280},
                   Case{-3601111111111110990, -1}}) {
        SCOPED_TRACE(c.expiresIn);
        // Each lifetime starts with no cached token and a request count of zero; otherwise the
        // token of the previous case could answer the first call.
        graph::dropToken();
        ms.clearRequests();
        ms.reply(MsRoute::token, MsReply::tokens("access", "refresh", c.expiresIn));
        plantSignIn("seed-refresh");
        ASSERT_TRUE(graph::token().has_value());
        // The clock hasn't moved between the two calls, so the second request shows that the token
        // was already too close to its end when it arrived.
        if (c.reusedUntil < 0) {
            ASSERT_TRUE(graph::token().has_value());
            EXPECT_EQ(ms.count(MsRoute::token), 2u) << "a short-lived token is never reused";
            continue;
        }
        // Checks both sides of the limit. For 3600 the clock goes to 3479 seconds, where the token
        // is still reused, and then to 3480, where a new one is fetched.
        clock.advance(std::chrono::seconds(c.reusedUntil - 1));
        ASSERT_TRUE(graph::token().has_value());
        EXPECT_EQ(ms.count(MsRoute::token), 1u);
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(graph::token().has_value());
        EXPECT_EQ(ms.count(MsRoute::token), 2u);
    }
}

TEST_F(TokenTest, ANewRefreshTokenReplacesTheStoredOneAndAMissingOneKeepsIt) {
    plantSignIn("seed-refresh");
    // An empty refresh token in the reply means that none was sent. The stored one must survive
    // this, or the next refresh would have nothing to send.
    ms.reply(MsRoute::token, MsReply::tokens("access-1", "", 3600));
    ASSERT_TRUE(graph::token().has_value());
    EXPECT_TRUE(same(storedRefreshToken(), "seed-refresh"));

    ms.reply(MsRoute::token, MsReply::tokens("access-2", "rotated-refresh-token", 3600));
    // refreshNow returns an Error, so false is success. It is used here because token() would
    // answer from the cache for almost an hour.
    ASSERT_FALSE(graph::refreshNow());
    EXPECT_TRUE(same(storedRefreshToken(), "rotated-refresh-token"));
    // The second request still carried the old refresh token: the first reply brought no new one,
    // and the rotated one came only with the answer to this request.
    EXPECT_TRUE(same(ms.requests(MsRoute::token).at(1).form.at("refresh_token"), "seed-refresh"));

    // Stored protected and in standard base64: neither token's text is in the file.
    std::string file = configText();
    EXPECT_EQ(file.find("rotated-refresh-token"), std::string::npos);
    EXPECT_EQ(file.find("access-2"), std::string::npos);
    std::string stored = store::getConfig().RefreshToken;
    EXPECT_NE(file.find("\"refresh_token\": \"" + stored + "\""), std::string::npos);
    // Decoding and encoding again gives the same text only if the stored value uses the standard
    // alphabet and padding.
    EXPECT_TRUE(same(base64(unbase64(stored)), stored));
}

// LargeGranted plays two parts. Its value before the refresh chooses the scope that is asked for,
// and the scope in the reply sets its value afterwards; a reply that names no scope leaves it as
// it was.
TEST_F(TokenTest, GrantedScopeDecidesLargeGranted) {
    struct Case {
        const char* name;
        bool before;
        std::string scope;
        bool after;
        std::string asked;
    };
    const Case cases[] = {
        {"send only clears", true, sendOnly, false, graph::scopeLarge()},
        {"no scope keeps true", true, "", true, graph::scopeLarge()},
        {"no scope keeps false", false, "", false, graph::scopeBasic()},
        {"read-write sets", false, sendOnly + " " + readWrite, true, graph::scopeBasic()},
        {"short name sets", false, "Mail.ReadWrite User.Read", true, graph::scopeBasic()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph::dropToken();
        ms.clearRequests();
        plantSignIn("seed-refresh");
        // Set after the sign-in is planted and before the token is asked for, because the refresh
        // reads the flag when it builds its request.
        store::updateConfig([&](store::Config& cfg) { cfg.LargeGranted = c.before; });
        ms.reply(MsRoute::token, MsReply::tokens("access", "", 3600, c.scope));
        ASSERT_TRUE(graph::token().has_value());
        EXPECT_EQ(store::getConfig().LargeGranted, c.after);
        EXPECT_EQ(ms.requests(MsRoute::token).at(0).form.at("scope"), c.asked);
    }
}

// A refresh asks for Mail.Send.Shared only while scans go out as another mailbox and it was
// granted (Microsoft refuses a refresh that asks for more than was granted); the reply decides
// what is recorded.
TEST_F(TokenTest, GrantedScopeDecidesSendAsGranted) {
    const std::string shared = "https://graph.microsoft.com/Mail.Send.Shared";
    struct Case {
        const char* name;
        std::string sendAs;
        bool before;
        std::string scope;
        bool after;
        std::string asked;
    };
    // The shared scope is asked for when a SendAs address is set and the permission was granted
    // before; either one alone is not enough. In the "turned off" case the flag is cleared because
    // the reply, which was not asked for the permission, doesn't list it.
    const Case cases[] = {
        {"granted and still used: asked for, kept", "reception@contoso.example", true, sendOnly + " " + shared, true,
         graph::scopeBasic() + " " + shared},
        {"a reply without it clears", "reception@contoso.example", true, sendOnly, false,
         graph::scopeBasic() + " " + shared},
        {"not granted: not asked for by a refresh", "reception@contoso.example", false, sendOnly, false,
         graph::scopeBasic()},
        {"turned off: no longer asked for", "", true, sendOnly, false, graph::scopeBasic()},
        {"no scope keeps true", "reception@contoso.example", true, "", true, graph::scopeBasic() + " " + shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph::dropToken();
        ms.clearRequests();
        plantSignIn("seed-refresh");
        store::updateConfig([&](store::Config& cfg) {
            cfg.SendAs = c.sendAs;
            cfg.SendAsGranted = c.before;
        });
        ms.reply(MsRoute::token, MsReply::tokens("access", "", 3600, c.scope));
        ASSERT_TRUE(graph::token().has_value());
        EXPECT_EQ(store::getConfig().SendAsGranted, c.after);
        EXPECT_EQ(ms.requests(MsRoute::token).at(0).form.at("scope"), c.asked);
    }
}

// Goes through two refusals and a success with the same stored refresh token. The text of the
// error follows the latest refusal, while its time stays that of the first, so it tells since when
// the sign-in has been failing.
TEST_F(TokenTest, ADemandForANewSignInIsRecordedOnceAndClearedByASuccess) {
    plantSignIn("seed-refresh");
    Time first = clock.now();
    // The description has a second line with a trace ID. The expected explanation ends at the line
    // break, so the ID reaches neither the error nor the config.
    ms.reply(MsRoute::token, MsReply::oauthError("invalid_grant",
                                                 "AADSTS70008: The refresh token has expired due to inactivity.\r\n"
                                                 "Trace ID: 0000"));
    const std::string explanation =
        "Microsoft sign-in failed: AADSTS70008: The refresh token has expired due to inactivity.";

    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), "signed out: " + explanation);
    EXPECT_TRUE(err.error().is(ErrorKind::signedOut));
    EXPECT_NE(err.error().kind(), ErrorKind::signedOut) << "wrapped, so the sender can tell it from a bare one";
    EXPECT_EQ(store::getConfig().SignInError, explanation);
    EXPECT_EQ(store::getConfig().SignInErrorAt, first);

    // Moves the clock so that the time of the second refusal would differ from the first; without
    // this the check that the first time is kept would prove nothing.
    clock.advance(std::chrono::hours(2));
    ms.reply(MsRoute::token, MsReply::oauthError("interaction_required", "AADSTS50076: MFA is required."));
    auto again = graph::token();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(ErrorKind::signedOut));
    EXPECT_EQ(store::getConfig().SignInError, "Microsoft sign-in failed: AADSTS50076: MFA is required.");
    EXPECT_EQ(store::getConfig().SignInErrorAt, first) << "keeps the time of the first failure";
    EXPECT_TRUE(same(storedRefreshToken(), "seed-refresh")) << "the stored sign-in stays for the next try";
    EXPECT_EQ(store::getConfig().Account, "scanner@contoso.example");

    clock.advance(std::chrono::hours(1));
    ms.restoreDefault(MsRoute::token);
    auto ok = graph::token();
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(store::getConfig().SignInError, "");
    // A success empties the text but leaves the time, so an empty SignInError is the sign that
    // nothing is wrong, not the time.
    EXPECT_EQ(store::getConfig().SignInErrorAt, first);
    // Index 2 is the third request, after the two refused ones, and it still sends the original
    // refresh token.
    EXPECT_TRUE(same(ms.requests(MsRoute::token).at(2).form.at("refresh_token"), "seed-refresh"));
}

// These refusals don't call for a new sign-in, so the caller gets the error while the config stays
// clean and the refresh token is kept. Where the description is missing or empty, the error code
// takes its place in the text.
TEST_F(TokenTest, OtherRefusalsGiveTheFirstLineAndRecordNothing) {
    struct Case {
        MsReply reply;
        std::string text;
    };
    const Case cases[] = {
        {MsReply::oauthError("temporarily_unavailable", "AADSTS90033: A transient error.\r\nTrace ID: 1"),
         "AADSTS90033: A transient error."},
        {MsReply::oauthError("server_error", "line one\nline two", 500), "line one"},
        // No description: still an error, with words that say so.
        {MsReply::json(400, {{"error", "invalid_request"}}), "sign-in server error: invalid_request"},
        {MsReply::oauthError("invalid_request", ""), "sign-in server error: invalid_request"},
    };
    // Planted once for all cases: a refusal neither removes the sign-in nor caches a token, so
    // each call in the loop goes to the server again.
    plantSignIn("seed-refresh");
    for (const auto& c : cases) {
        ms.reply(MsRoute::token, c.reply);
        auto err = graph::token();
        ASSERT_FALSE(err.has_value());
        EXPECT_EQ(err.error().text(), c.text);
        EXPECT_FALSE(err.error().is(ErrorKind::signedOut));
        EXPECT_EQ(store::getConfig().SignInError, "");
        EXPECT_TRUE(same(storedRefreshToken(), "seed-refresh"));
    }
}

// An HTML page from a gateway has no OAuth fields to read, so the message is built from the HTTP
// status and its reason phrase instead of the body.
TEST_F(TokenTest, AReplyThatIsNotJSONNamesTheStatusLine) {
    plantSignIn("seed-refresh");
    ms.reply(MsRoute::token, MsReply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"));
    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), "sign-in server replied 502 Bad Gateway");
    EXPECT_EQ(store::getConfig().SignInError, "");
}

TEST_F(TokenTest, AReplyWithoutATokenOrARefusalIsAFailure) {
    plantSignIn("seed-refresh");
    std::string stored = store::getConfig().RefreshToken;
    // The reply is valid JSON with status 200 and has a lifetime but no access token. It must not
    // count as a success, and the stored sign-in has to stay as it was.
    ms.reply(MsRoute::token, MsReply::json(200, {{"token_type", "Bearer"}, {"expires_in", 3600}}));
    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), "sign-in server replied 200 OK without a token");
    EXPECT_FALSE(err.error().is(ErrorKind::signedOut));
    EXPECT_EQ(store::getConfig().SignInError, "");
    EXPECT_EQ(store::getConfig().RefreshToken, stored);
}

TEST_F(TokenTest, ATransportFailureIsReturnedAndRecordsNothing) {
    plantSignIn("seed-refresh");
    // Sends the token request to a local port where no server is expected, so the connection
    // itself fails and there is no reply to interpret.
    graph::setEndpointsForTest("http://127.0.0.1:1", ms.base());
    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_FALSE(err.error().is(ErrorKind::signedOut));
    EXPECT_EQ(store::getConfig().SignInError, "");
}

// A refresh token that can't be unprotected here: garbage, or sealed under another key.
TEST_F(TokenTest, AStoredSignInFromAnotherComputerReadsAsSignedOut) {
    struct Case {
        const char* name;
        // A function rather than a value, so that each stored text is made when its case runs. The
        // last case deletes the key file, which must not happen while the list is being built.
        std::function<std::string()> stored;
    };
    const Case cases[] = {
        {"garbage", [] { return base64("definitely not sealed by this computer"); }},
        {"not base64", [] { return std::string("!!!***"); }},
#ifndef _WIN32
        // Windows seals with the machine's own key, which a test cannot replace; what another
        // computer sealed reads there as "garbage" does.
        {"other key",
         [this] {
             // The order matters: the text is sealed with the present key, and only then is that
             // key removed.
             auto sealed = store::protect("refresh-from-elsewhere");
             EXPECT_TRUE(sealed.has_value());
             // A new key for this computer: what the old one sealed is now foreign.
             std::filesystem::remove(data.data() / "machine.key");
             return base64(sealed.value_or(""));
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stored = c.stored();
        // Written straight to the file, past the store, as if the config had been copied from
        // elsewhere. The reset and load that follow make the store take it in.
        testing::writeFile(data.data() / "config.json",
                           "{\"port\": 25, \"account\": \"scanner@contoso.example\", \"refresh_token\": \"" + stored +
                               "\"}");
        store::resetConfigForTest();
        store::loadConfig();
        // Loading keeps the text as it is, even when it can't be decoded; the failure shows when a
        // token is needed.
        ASSERT_EQ(store::getConfig().RefreshToken, stored);

        auto err = graph::token();
        ASSERT_FALSE(err.has_value());
        EXPECT_EQ(err.error().text(), "signed out");
        // The kind itself is signedOut here. When Microsoft refuses the refresh, the kind is a
        // different one and signedOut is found by is() inside the wrapping, so callers can tell
        // the two apart.
        EXPECT_EQ(err.error().kind(), ErrorKind::signedOut);
        EXPECT_EQ(err.error().cause(), nullptr) << "bare, not wrapped";
        EXPECT_EQ(store::getConfig().SignInError, unreadable);
        EXPECT_EQ(store::getConfig().SignInErrorAt, clock.now());
        // The count isn't cleared between cases, so it must stay at zero through all of them: an
        // unreadable refresh token is not sent anywhere.
        EXPECT_EQ(ms.count(MsRoute::token), 0u);
    }
}

// The same bare error as for an unreadable sign-in, but with nothing recorded, since there was no
// sign-in that could have lapsed.
TEST_F(TokenTest, NeverSignedInIsBareSignedOutWithNothingRecorded) {
    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), "signed out");
    EXPECT_EQ(store::getConfig().SignInError, "");
    EXPECT_TRUE(store::getConfig().SignInErrorAt.isZero());
    EXPECT_EQ(ms.count(MsRoute::token), 0u);
}

TEST_F(TokenTest, ABuildWithoutAnAppIDSaysSoInsteadOfAskingMicrosoft) {
    plantSignIn("seed-refresh");
    // The sign-in is already planted, so the missing app ID is the one thing that can stop the
    // refresh before a request is made.
    graph::setNoAppIDForTest();
    auto err = graph::token();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), graph::noAppIDError);
    EXPECT_EQ(ms.count(MsRoute::token), 0u);
    EXPECT_EQ(store::getConfig().SignInError, "");
}

TEST_F(TokenTest, SignOutForgetsTheMailboxButKeepsTheLargeScanSettings) {
    plantSignIn("seed-refresh");
    store::updateConfig([](store::Config& c) {
        c.AllowLarge = true;
        c.LargeGranted = true;
        c.SignInError = "something";
        c.SignInErrorAt = Time::fromUnix(1700000000);
    });
    ASSERT_TRUE(graph::token().has_value());  // clears SignInError, caches a token
    // Set a second time because the successful token() just cleared it; otherwise the check after
    // the sign-out would pass without signOut doing anything.
    store::updateConfig([](store::Config& c) { c.SignInError = "again"; });
    Time lastRefresh = store::getConfig().LastRefresh;

    graph::signOut();
    // A copy taken after the sign-out. Account, refresh token and error text are gone, while the
    // large-scan settings and both times remain.
    store::Config c = store::getConfig();
    EXPECT_EQ(c.Account, "");
    EXPECT_EQ(c.RefreshToken, "");
    EXPECT_EQ(c.SignInError, "");
    EXPECT_TRUE(c.AllowLarge);
    EXPECT_TRUE(c.LargeGranted);
    EXPECT_EQ(c.SignInErrorAt, Time::fromUnix(1700000000));
    EXPECT_EQ(c.LastRefresh, lastRefresh);

    auto err = graph::token();
    ASSERT_FALSE(err.has_value()) << "the cached access token went too";
    EXPECT_EQ(err.error().text(), "signed out");
    // The one request is from before the sign-out; the call after it failed without asking
    // Microsoft.
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
}

// A sign-out while a refresh is on its way must not find the refresh token stored again
// (nor a usable access token cached) once the reply arrives.
TEST_F(TokenTest, ASignOutDuringARefreshWins) {
    plantSignIn("seed-refresh");
    MsReply slow = MsReply::tokens("late-access", "late-refresh", 3600);
    // Holds the reply back long enough for the sign-out to fall between the request and its
    // answer.
    slow.delay = std::chrono::milliseconds(1500);
    ms.replyOnce(MsRoute::token, slow);

    // Starts as an error with a text of its own, so a thread that never stored its result can't be
    // mistaken for one that was signed out.
    Result<std::string> result = fail("not run");
    std::thread refresher([&] { result = graph::token(); });
    // Waits until the fake has received the request. A sign-out before that would test a refresh
    // that finds nothing stored, not one that is overtaken.
    ASSERT_TRUE(ms.waitFor(MsRoute::token, 1));
    graph::signOut();
    // The thread writes to result, so it must have ended before result is read here.
    refresher.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "signed out");
    EXPECT_EQ(store::getConfig().RefreshToken, "");
    EXPECT_EQ(store::getConfig().Account, "");
    // Neither the late access token nor the late refresh token may be in use: the call fails, and
    // the request count stays at one.
    EXPECT_FALSE(graph::token().has_value());
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
}

TEST_F(TokenTest, RefreshNowAlwaysAsks) {
    plantSignIn("seed-refresh");
    ASSERT_TRUE(graph::token().has_value());
    EXPECT_FALSE(graph::refreshNow());
    EXPECT_EQ(ms.count(MsRoute::token), 2u);

    // With an empty description there is no text from Microsoft to pass on, so the message is one
    // of the program's own, still behind the "signed out: " prefix.
    ms.reply(MsRoute::token, MsReply::oauthError("invalid_grant", ""));
    Error err = graph::refreshNow();
    EXPECT_EQ(err.text(), "signed out: The sign-in code was not accepted. Click Sign in with Microsoft again.");
}

// A reply from a fresh sign-in goes straight to saveTokens, with no refresh. It replaces the
// refresh token, sets LargeGranted from the scope and clears the old error.
TEST_F(TokenTest, SaveTokensFromASignInReplacesAllOfIt) {
    plantSignIn("old-refresh");
    store::updateConfig([](store::Config& c) { c.SignInError = "lapsed"; });
    graph::tokenResp reply;
    reply.AccessToken = "new-access";
    reply.RefreshToken = "new-refresh";
    reply.ExpiresIn = 3600;
    reply.Scope = sendOnly + " " + readWrite;
    EXPECT_FALSE(graph::saveTokens(reply));
    EXPECT_TRUE(same(storedRefreshToken(), "new-refresh"));
    EXPECT_TRUE(store::getConfig().LargeGranted);
    EXPECT_EQ(store::getConfig().SignInError, "");
    auto t = graph::token();
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(same(*t, "new-access"));
    // The access token came from the saved reply and was served from the cache, so the fake was
    // never asked.
    EXPECT_EQ(ms.count(MsRoute::token), 0u);
}

TEST(NeedsNewSignIn, OnlyForFailuresASignInCures) {
    struct Case {
        const char* error;
        const char* description;
        bool want;
    };
    // Either argument can decide. The error code must match exactly, so upper case fails, while an
    // AADSTS code is found anywhere in the description, as in "x AADSTS53003 y".
    const Case cases[] = {
        {"invalid_grant", "", true},
        {"interaction_required", "", true},
        {"", "AADSTS530035: blocked", true},
        {"", "AADSTS530036", true},
        {"", "x AADSTS53003 y", true},
        {"", "AADSTS50076: MFA", true},
        {"", "AADSTS50079: enroll", true},
        {"", "AADSTS65001: consent", true},
        {"temporarily_unavailable", "AADSTS90033", false},
        {"server_error", "", false},
        {"invalid_client", "AADSTS700016", false},
        {"", "", false},
        {"INVALID_GRANT", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::needsNewSignIn(c.error, c.description), c.want) << c.error << c.description;
}

TEST(HasReadWrite, MatchesWholePermissionNames) {
    struct Case {
        const char* scope;
        bool want;
    };
    // Names are split at whitespace, including tabs and double spaces, and compared without regard
    // to case, with or without the Graph address in front. A longer name such as
    // Mail.ReadWrite.Shared or XMail.ReadWrite is a different permission, so a plain substring
    // search would be wrong.
    const Case cases[] = {
        {"https://graph.microsoft.com/Mail.ReadWrite", true},
        {"openid https://graph.microsoft.com/Mail.Send  https://graph.microsoft.com/mail.readwrite", true},
        {"Mail.ReadWrite", true},
        {"MAIL.READWRITE\tUser.Read", true},
        {"https://graph.microsoft.com/Mail.ReadWrite.Shared", false},
        {"https://graph.microsoft.com/Mail.ReadWriteAll", false},
        {"https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read", false},
        {"XMail.ReadWrite", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::hasReadWrite(c.scope), c.want) << c.scope;
}

TEST(HasSendShared, MatchesWholePermissionNames) {
    struct Case {
        const char* scope;
        bool want;
    };
    // Plain Mail.Send must not count as the shared permission, and a name that merely begins with
    // Mail.Send.Shared must not either.
    const Case cases[] = {
        {"https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Mail.Send.Shared", true},
        {"mail.send.shared", true},
        {"https://graph.microsoft.com/Mail.Send", false},
        {"https://graph.microsoft.com/Mail.Send.SharedAll", false},
        {"https://graph.microsoft.com/Mail.ReadWrite.Shared", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::hasSendShared(c.scope), c.want) << c.scope;
}

// A refresh token belongs to the app that issued it: changing the app or tenant clears the
// sign-in at once, a refresh under way then writes nothing back, and a sign-in that started
// with the old app isn't kept.
TEST_F(TokenTest, ChangingTheAppSignsOutAndNothingOfTheOldAppIsKept) {
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", tenant = "contoso.onmicrosoft.com";
    plantSignIn("seed-refresh");
    // Sets what belongs to the old app's sign-in next to what the user chose, so the checks below
    // can tell what is cleared from what is kept.
    store::updateConfig([](store::Config& c) {
        c.LargeGranted = true;
        c.AllowLarge = true;
        c.SignInError = "old trouble";
        c.SendAs = "reception@contoso.example";
        c.SendAsGranted = true;
    });
    ASSERT_TRUE(graph::token().has_value());
    // Remembers the app as it was before the change; handed to saveTokens later, it stands for the
    // app a slow sign-in began with.
    graph::SignInApp before = graph::signInApp(store::getConfig());

    EXPECT_TRUE(graph::changeApp(app, tenant));
    store::Config c = store::getConfig();
    EXPECT_EQ(c.AppID, app);
    EXPECT_EQ(c.Tenant, tenant);
    EXPECT_EQ(c.Account, "");
    EXPECT_EQ(c.RefreshToken, "");
    EXPECT_EQ(c.SignInError, "");
    EXPECT_FALSE(c.LargeGranted);
    EXPECT_FALSE(c.SendAsGranted);
    EXPECT_TRUE(c.AllowLarge) << "what the office chose stays";
    EXPECT_EQ(c.SendAs, "reception@contoso.example") << "what the office chose stays";
    // Counted before the call, so the comparison shows that token() failed without a request, even
    // though a token had been cached a moment ago.
    size_t asked = ms.count(MsRoute::token);
    auto gone = graph::token();
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(ErrorKind::signedOut));
    EXPECT_EQ(ms.count(MsRoute::token), asked) << "the cached token of the old app was dropped, nothing asked";
    EXPECT_FALSE(graph::changeApp(app, tenant)) << "the same IDs are no change";

    // Tokens of a sign-in that started with the old app.
    graph::tokenResp late;
    late.AccessToken = "late-access";
    late.RefreshToken = "late-refresh";
    late.ExpiresIn = 3600;
    // The second argument is compared with the app configured now. They differ, so the tokens are
    // refused and nothing is stored or cached.
    Error refused = graph::saveTokens(late, before);
    EXPECT_EQ(refused.text(), graph::appChangedDuringSignIn);
    EXPECT_EQ(store::getConfig().RefreshToken, "");
    EXPECT_FALSE(graph::token().has_value());

    // From now on the refresh goes to the tenant with the new client ID.
    plantSignIn("new-refresh");
    ASSERT_TRUE(graph::token().has_value());
    auto refresh = ms.requests(MsRoute::token).back();
    EXPECT_EQ(refresh.path, "/" + tenant + "/oauth2/v2.0/token");
    EXPECT_EQ(refresh.form.at("client_id"), app);
    EXPECT_EQ(refresh.form.at("scope"), graph::scopeBasic()) << "Mail.ReadWrite wasn't granted to this app";

    // A refresh under way when the app changes writes nothing back.
    graph::dropToken();
    // The handler changes the app while the request is being answered, so the change is sure to
    // come after the refresh was sent and before its reply is read.
    ms.handle(MsRoute::token, [&](const testing::MsRequest&) {
        graph::changeApp("", "");
        return MsReply::tokens("raced-access", "raced-refresh");
    });
    auto raced = graph::token();
    ASSERT_FALSE(raced.has_value());
    EXPECT_TRUE(raced.error().is(ErrorKind::signedOut));
    EXPECT_EQ(store::getConfig().RefreshToken, "");
    EXPECT_EQ(store::getConfig().Account, "");
    EXPECT_EQ(store::getConfig().AppID, "");
    // Two changes found a signed-in account, the one to the new app and the one back to empty IDs.
    // The repeated change to the same IDs signed nobody out and adds no line.
    EXPECT_EQ(testing::countOf(logText(), "so it signed scanner@contoso.example out"), 2u) << logText();
}

}  // namespace
}  // namespace ferrovane::authtest
