// The browser sign-in from outside: curl plays the browser, the fake Microsoft plays the
// authorize page and the token endpoint (which checks the PKCE verifier).
#include <map>

#include "setup_server_fixture.h"

namespace ferrovane::testing {
namespace {

std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> out;
    size_t q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        if (amp == std::string::npos) amp = rest.size();
        std::string pair = rest.substr(at, amp - at);
        size_t eq = pair.find('=');
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = amp + 1;
    }
    return out;
}

std::vector<std::string> queryKeys(const std::string& url) {
    std::vector<std::string> keys;
    size_t q = url.find('?');
    std::string rest = url.substr(q + 1);
    size_t at = 0;
    while (at < rest.size()) {
        size_t amp = rest.find('&', at);
        if (amp == std::string::npos) amp = rest.size();
        keys.push_back(rest.substr(at, rest.find('=', at) - at));
        at = amp + 1;
    }
    return keys;
}

class BrowserSignInTest : public SetupServerTest {
protected:
    std::string authURL() {
        HttpReply r = action("/api/login");
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.json().value("auth_url", "");
    }
    nlohmann::ordered_json login() { return get("/api/status").json()["login"]; }
};

TEST_F(BrowserSignInTest, SignsInThroughTheAuthorizePageAndTheCodeExchange) {
    start();
    std::string url = authURL();
    EXPECT_EQ(queryKeys(url), (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                                        "prompt", "redirect_uri", "response_mode", "response_type",
                                                        "scope", "state"}));
    auto q = queryOf(url);
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["state"].size(), 43u);
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["prompt"], "select_account");
    EXPECT_EQ(q["response_mode"], "query");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["redirect_uri"], "http%3A%2F%2Flocalhost%3A2526%2Fauth%2Fcallback");

    HttpReply back = callback(visitAuthorize(url));
    EXPECT_EQ(back.status, 303) << back.raw;
    EXPECT_EQ(back.header("Location"), "/");
    EXPECT_EQ(back.header("Cache-Control"), "no-store");
    EXPECT_EQ(back.header("Referrer-Policy"), "no-referrer");
    auto token = ms->requests(MsRoute::token);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].form.at("grant_type"), "authorization_code");
    EXPECT_EQ(token[0].form.at("code_verifier").size(), 43u);

    auto doc = get("/api/status").json();
    EXPECT_EQ(doc["account"], mailbox);
    EXPECT_EQ(doc["login"], nlohmann::ordered_json({{"method", "browser"}, {"state", "done"}, {"message", mailbox}}));
    EXPECT_EQ(config()["account"], mailbox);
    EXPECT_EQ(logCount("Signed in as " + mailbox), 1u) << log();

    // The same state a second time: the link has expired.
    HttpReply again = callback("http://localhost:2526/auth/callback?code=x&state=" + q["state"]);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(again.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_NE(again.body.find("This sign-in link has expired"), std::string::npos);
    EXPECT_NE(again.body.find("<b>Sign in with Microsoft</b>"), std::string::npos);
    EXPECT_EQ(ms->count(MsRoute::token), 1u);

    // The device-code sign-in starts from the same server and answers with its record.
    HttpReply device = action("/api/login/device");
    ASSERT_EQ(device.status, 200) << device.raw;
    auto record = device.json();
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "user_code", "verification_uri", "state", "message"}));
    EXPECT_EQ(record["method"], "device");
    EXPECT_EQ(record["state"], "waiting");
}

TEST_F(BrowserSignInTest, EveryFailureIsRecordedAndShown) {
    start();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> params;  // what authorize sends back
        std::optional<MsReply> tokenReply;
        std::string message;  // part of the recorded message
        bool logged;
    };
    std::vector<Case> cases = {
        {"the platform returned an error", {{"error", "access_denied"}, {"error_description", "AADSTS65004: declined"}},
         std::nullopt, "", true},
        {"error and code together", {{"error", "access_denied"}, {"code", "fake"}}, std::nullopt, "", true},
        {"the code exchange failed",
         {{"code", "will-be-refused"}},
         MsReply::oauthError("invalid_grant", "AADSTS70000: The provided authorization code is invalid."),
         "",
         true},
        {"neither error nor code", {}, std::nullopt,
         "Microsoft didn't return a sign-in code. Click Sign in with Microsoft again.", false},
        {"admin consent with a valid state goes on as a callback", {{"admin_consent", "True"}}, std::nullopt,
         "Microsoft didn't return a sign-in code. Click Sign in with Microsoft again.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = c.params;
        ms->handle(MsRoute::authorize, [params](const MsRequest& req) { return FakeMicrosoft::redirectBack(req, params); });
        if (c.tokenReply) ms->replyOnce(MsRoute::token, *c.tokenReply);
        // Log lines: the time, two spaces, the text.
        size_t failedLines = logCount("  Microsoft sign-in failed: ");
        HttpReply back = callback(visitAuthorize(authURL()));
        EXPECT_EQ(back.status, 303) << back.raw;
        EXPECT_EQ(back.header("Location"), "/");
        auto l = login();
        EXPECT_EQ(l["method"], "browser");
        EXPECT_EQ(l["state"], "failed");
        std::string message = l.value("message", "");
        EXPECT_FALSE(message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(logCount("  Microsoft sign-in failed: "), failedLines + (c.logged ? 1 : 0)) << log();
        if (c.logged) {
            std::string lastLine = log().substr(log().rfind("  Microsoft sign-in failed: "));
            EXPECT_EQ(lastLine, "  Microsoft sign-in failed: " + message + "\r\n");
        }
    }
    EXPECT_EQ(config().value("account", ""), "");
    ms->restoreDefault(MsRoute::authorize);

    // An admin-consent return without a state: a thank-you page, nothing else.
    auto before = login();
    HttpReply consent = callback("http://localhost:2526/auth/callback?admin_consent=True&tenant=contoso");
    EXPECT_EQ(consent.status, 200);
    EXPECT_NE(consent.body.find("Admin approval recorded"), std::string::npos);
    EXPECT_EQ(consent.header("Cache-Control"), "no-store");
    EXPECT_EQ(login(), before);

    // Unknown and empty states; other methods.
    for (const auto& path : {"/auth/callback?state=unknown&code=x", "/auth/callback?code=x", "/auth/callback"}) {
        EXPECT_EQ(request({"GET", path}).status, 400) << path;
    }
    std::string url = authURL();
    std::string location = visitAuthorize(url);
    EXPECT_EQ(callback(location, "POST").status, 403);
    EXPECT_EQ(callback(location, "HEAD").status, 403);
    EXPECT_EQ(callback(location).status, 303);  // the state survived the refused methods
    EXPECT_EQ(config().value("account", ""), mailbox);
}

}  // namespace
}  // namespace ferrovane::testing
