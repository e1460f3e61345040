// The organization's own app registration from outside: a test build of the binary that
// carries no app ID, the IDs set through the setup page's API, both sign-ins through them
// against a fake Microsoft that knows the registration and its tenant, and a scan delivered.
#include "setup_server_fixture.h"

namespace ferrovane::testing {
namespace {

const std::string ownApp = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
const std::string otherApp = "1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1";
const std::string tenantID = "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6";
const std::string tenantDomain = "contoso.onmicrosoft.com";
// The service as a build with no app ID of its own.
const std::map<std::string, std::string> noBuildApp = {{"FERROVANE_TEST_BUILD_APP_ID", ""}};

class AppRegistrationTest : public SetupServerTest {
protected:
    void SetUp() override {
        SetupServerTest::SetUp();
        // Registrations made in a tenant today are single-tenant.
        ms->registerApp({ownApp, tenantID, {tenantDomain}});
        ms->registerApp({otherApp, tenantID, {tenantDomain}});
    }

    HttpReply setApp(const std::string& app, const std::string& tenant) {
        return action("/api/app", nlohmann::json({{"app_id", app}, {"tenant", tenant}}).dump());
    }
    // A browser sign-in as the page starts it, with curl as the browser.
    void signInInTheBrowser() {
        HttpReply start = action("/api/login");
        ASSERT_EQ(start.status, 200) << start.raw;
        std::string url = start.json().value("auth_url", "");
        HttpReply page = request({"GET", url.substr(ms->base().size()), {}, std::nullopt, ms->base()});
        ASSERT_EQ(page.status, 302) << page.raw;
        std::string back = page.header("Location");
        const std::string self = "http://localhost:2526";
        ASSERT_EQ(back.rfind(self + "/auth/callback?", 0), 0u) << back;
        HttpReply done = request({"GET", back.substr(self.size()), {"Host: localhost:2526"}});
        ASSERT_EQ(done.status, 303) << done.raw;
    }
    void sendScan(const std::string& subject) {
        Finished sent = runProgram({"/usr/bin/swaks", "--server", "127.0.0.1:25", "--from", "copier@office.example",
                                    "--to", mailbox, "--header", "Subject: " + subject, "--body", "scan"},
                                   {}, "", 120s);
        ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    }
    bool signedIn() { return get("/api/status").json().value("account", "") == mailbox; }
    // Every identity-platform request went to `tenant` with `client`.
    void expectIdentityRequestsThrough(const std::string& tenant, const std::string& client) {
        size_t seen = 0;
        for (const auto& r : ms->requests()) {
            if (r.route != MsRoute::devicecode && r.route != MsRoute::token && r.route != MsRoute::authorize) continue;
            ++seen;
            EXPECT_EQ(r.tenant, tenant) << r.method << " " << r.target;
            EXPECT_EQ(r.clientID, client) << r.method << " " << r.target;
        }
        EXPECT_GT(seen, 0u);
    }
};

TEST_F(AppRegistrationTest, ABuildWithoutAnAppIDSignsInThroughTheOnesSetOnThePage) {
    start(noBuildApp);
    auto doc = get("/api/status").json();
    EXPECT_EQ(doc["ready"], false);
    EXPECT_EQ(doc["app_source"], "none");
    EXPECT_EQ(doc["app_id"], "");
    EXPECT_EQ(doc["health"]["state"], "setup") << doc.dump();
    EXPECT_EQ(doc["health"]["problems"][0]["kind"], "app");
    // Nothing sends a person to a site or an address: the way on is the setup page.
    EXPECT_NE(doc["health"]["problems"][0]["text"].get<std::string>().find("step 1 of the setup page"),
              std::string::npos);
    EXPECT_EQ(doc.dump().find("ferrovane.example"), std::string::npos) << doc.dump();
    HttpReply refused = action("/api/login");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], graph::noAppIDError);

    // As pasted: upper case and spaces around. Stored lower-cased.
    HttpReply set = setApp(" 0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0 ", "Contoso.OnMicrosoft.com");
    ASSERT_EQ(set.status, 200) << set.raw;
    doc = set.json();
    EXPECT_EQ(doc["app_id"], ownApp);
    EXPECT_EQ(doc["tenant"], tenantDomain);
    EXPECT_EQ(doc["app_source"], "own");
    EXPECT_EQ(doc["ready"], true);
    EXPECT_EQ(config()["app_id"], ownApp);
    EXPECT_EQ(config()["tenant"], tenantDomain);
    EXPECT_EQ(logCount("Ferrovane now signs in through the organization's own app registration " + ownApp +
                       " in the tenant " + tenantDomain + ". Sign in on the setup page"),
              1u)
        << log();

    // The code sign-in, polled until the fake hands out tokens.
    HttpReply device = action("/api/login/device");
    ASSERT_EQ(device.status, 200) << device.raw;
    ASSERT_TRUE(eventually([&] { return signedIn(); }, 60s)) << log();
    expectIdentityRequestsThrough(tenantDomain, ownApp);

    // And the browser sign-in, after a sign-out.
    ASSERT_EQ(action("/api/signout").status, 200);
    ms->clearRequests();
    signInInTheBrowser();
    EXPECT_TRUE(signedIn()) << get("/api/status").body;
    auto authorize = ms->requests(MsRoute::authorize);
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].path, "/" + tenantDomain + "/oauth2/v2.0/authorize");
    expectIdentityRequestsThrough(tenantDomain, ownApp);

    // A scan goes out through the mailbox signed in with it.
    sendScan("through our own app");
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 1; }, 60s)) << log();
    EXPECT_NE(ms->sentMime()[0].find("Subject: through our own app"), std::string::npos);

    Finished report = status();
    EXPECT_NE(report.out.find("  Microsoft app         " + ownApp + ", tenant " + tenantDomain + "\n"),
              std::string::npos)
        << report.out;
}

TEST_F(AppRegistrationTest, ChangingTheAppSignsOutAndTheQueueWaitsForTheNextSignIn) {
    // Scans can't go out for now, so one waits in the queue.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later."));
    // The sender's passes come twice a second instead of every minute.
    auto env = noBuildApp;
    env["FERROVANE_TEST_SENDER_TICK_MS"] = "500";
    start(env);
    ASSERT_EQ(setApp(ownApp, tenantID).status, 200);
    signInInTheBrowser();
    ASSERT_TRUE(signedIn());
    sendScan("waits for the sign-in");
    ASSERT_TRUE(eventually([&] { return ms->count(MsRoute::sendMail) >= 1; }, 60s)) << log();
    ASSERT_EQ(filesIn("queue", ".eml"), 1u);
    // A code sign-in under way for the old app.
    ms->holdDeviceSignIns(true);
    ASSERT_EQ(action("/api/login/device").status, 200);

    HttpReply changed = setApp(otherApp, tenantID);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    auto doc = changed.json();
    EXPECT_EQ(doc["account"], "");
    EXPECT_EQ(doc["app_id"], otherApp);
    EXPECT_EQ(doc["login"]["state"], "failed");
    EXPECT_EQ(doc["login"]["message"], graph::appChangedDuringSignIn);
    EXPECT_FALSE(config().contains("refresh_token"));
    EXPECT_FALSE(config().contains("account"));
    EXPECT_EQ(logCount("so it signed " + mailbox + " out: a sign-in belongs to the app registration it was made with. "
                       "Scans wait in the queue until someone signs in again on the setup page"),
              1u)
        << log();
    EXPECT_EQ(filesIn("queue", ".eml"), 1u);
    // The same IDs again change nothing and sign nobody out.
    ASSERT_EQ(setApp(otherApp, tenantID).status, 200);
    EXPECT_EQ(logCount("Ferrovane now signs in through"), 2u) << log();

    ms->restoreDefault(MsRoute::sendMail);
    ms->clearRequests();
    signInInTheBrowser();
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 1; }, 60s)) << log();
    EXPECT_EQ(filesIn("queue", ".eml"), 0u);
    expectIdentityRequestsThrough(tenantID, otherApp);
}

TEST_F(AppRegistrationTest, APreWrittenConfigIsUsedAsItStands) {
    fs::create_directories(data());
    writeFile(data() / "config.json",
              nlohmann::json({{"port", 25}, {"app_id", ownApp}, {"tenant", tenantID}}).dump(2));
    start(noBuildApp);
    auto doc = get("/api/status").json();
    EXPECT_EQ(doc["app_source"], "own");
    EXPECT_EQ(doc["app_id"], ownApp);
    EXPECT_EQ(doc["tenant"], tenantID);
    EXPECT_EQ(doc["ready"], true);
    signInInTheBrowser();
    EXPECT_TRUE(signedIn()) << log();
    expectIdentityRequestsThrough(tenantID, ownApp);
}

// What Microsoft refuses about a registration reaches the page as what to fix in it.
TEST_F(AppRegistrationTest, MicrosoftsRefusalsOfTheRegistrationSayWhatToFix) {
    MsApp noPublicFlows{ownApp, tenantID, {tenantDomain}};
    noPublicFlows.publicClient = false;
    ms->registerApp(noPublicFlows);
    start(noBuildApp);
    struct Case {
        std::string app, tenant, says;
    };
    const Case cases[] = {
        {ownApp, "", "so Microsoft needs its directory (tenant) ID (AADSTS50194)"},
        {ownApp, "fabrikam.onmicrosoft.com", "Microsoft doesn't know the tenant fabrikam.onmicrosoft.com (AADSTS90002)"},
        {"2d3e4f50-6172-8394-a5b6-c7d8e9f0a1b2", tenantDomain, "Microsoft found no app registration with the "
                                                               "application (client) ID 2d3e4f50-6172-8394-a5b6-"
                                                               "c7d8e9f0a1b2 in the tenant contoso.onmicrosoft.com "
                                                               "(AADSTS700016)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ASSERT_EQ(setApp(c.app, c.tenant).status, 200);
        HttpReply started = action("/api/login/device");
        EXPECT_EQ(started.status, 400);
        EXPECT_NE(started.json().value("error", "").find(c.says), std::string::npos) << started.body;
    }
    // Public client flows off: the code sign-in starts, and its poll is refused.
    ASSERT_EQ(setApp(ownApp, tenantDomain).status, 200);
    ASSERT_EQ(action("/api/login/device").status, 200);
    ASSERT_TRUE(eventually([&] { return get("/api/status").json()["login"].value("state", "") == "failed"; }, 60s));
    EXPECT_NE(get("/api/status").json()["login"].value("message", "").find("doesn't allow public client flows "
                                                                          "(AADSTS7000218)"),
              std::string::npos);
}

TEST_F(AppRegistrationTest, BadIDsAndOverLongBodiesChangeNothing) {
    start(noBuildApp);
    ASSERT_EQ(setApp(ownApp, tenantDomain).status, 200);
    const std::string before = readFile(data() / "config.json");
    const size_t changes = logCount("Ferrovane now signs in through");
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
    };
    const std::string appRule = "The application (client) ID is a GUID of 36 characters";
    const std::string tenantRule = "The directory (tenant) ID is a GUID of 36 characters";
    const Case cases[] = {
        {"app ID too short", R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f","tenant":"contoso.onmicrosoft.com"})",
         400, appRule},
        {"app ID not hexadecimal", R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9fg","tenant":""})", 400, appRule},
        {"app ID as a name", R"({"app_id":"Ferrovane","tenant":""})", 400, appRule},
        {"tenant without a dot", R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0","tenant":"contoso"})", 400,
         tenantRule},
        {"tenant as a path", R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0","tenant":"../common"})", 400,
         tenantRule},
        {"tenant with a label ending in a hyphen",
         R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0","tenant":"contoso-.com"})", 400, tenantRule},
        {"common is no tenant of one organization", R"({"app_id":"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0","tenant":"common"})",
         400, tenantRule},
        {"over-long body", R"({"app_id":")" + std::string(70000, 'a') + R"("})", 413, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = action("/api/app", c.body);
        EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
        if (!c.error.empty()) {
            EXPECT_EQ(r.json().value("error", "").rfind(c.error, 0), 0u) << r.body;
        }
        EXPECT_EQ(readFile(data() / "config.json"), before);
    }
    EXPECT_EQ(logCount("Ferrovane now signs in through"), changes) << log();
    // "organizations" and an empty tenant are the default authority.
    ASSERT_EQ(setApp(ownApp, "Organizations").status, 200);
    EXPECT_FALSE(config().contains("tenant"));
}

}  // namespace
}  // namespace ferrovane::testing
