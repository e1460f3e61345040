// The fake Microsoft that the delivery tests rely on: its scripted replies, and that its
// built-in Graph refuses what the real one refuses (so a fault in our requests shows).

#include "support/fake_microsoft.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "auth_fixture.h"
#include "common/base64.h"
#include "graph/app_token.h"
#include "graph/certificate.h"
#include "graph/http.h"

namespace ferrovane::authtest {
namespace {

using testing::FakeMicrosoft;
using testing::MsReply;
using testing::MsRoute;

class FakeTest : public ::testing::Test {
protected:
    graph::HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer t"}}) {
        graph::HttpRequest request;
        request.method = method;
        request.url = path.rfind("http", 0) == 0 ? path : ms.base() + path;
        request.body = body;
        request.headers = std::move(headers);
        auto response = graph::httpClient(request);
        EXPECT_TRUE(response.has_value());
        return response.value_or(graph::HttpResponse{});
    }
    FakeMicrosoft ms;
};

TEST_F(FakeTest, QueuedRepliesComeFirstThenTheScriptThenTheBuiltInBehaviour) {
    ms.replySequence(MsRoute::me, {MsReply::graphError(503, "a", "first"), MsReply::graphError(500, "b", "second")});
    ms.reply(MsRoute::me, MsReply::json(200, {{"mail", "scripted@contoso.example"}}));
    EXPECT_EQ(send("GET", "/v1.0/me").status, 503);
    EXPECT_EQ(send("GET", "/v1.0/me").status, 500);
    EXPECT_NE(send("GET", "/v1.0/me").body.find("scripted@"), std::string::npos);
    EXPECT_NE(send("GET", "/v1.0/me").body.find("scripted@"), std::string::npos);
    ms.restoreDefault(MsRoute::me);
    EXPECT_NE(send("GET", "/v1.0/me?$select=mail").body.find("scanner@contoso.example"), std::string::npos);
    auto reqs = ms.requests(MsRoute::me);
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[4].target, "/v1.0/me?$select=mail");
    EXPECT_EQ(reqs[4].path, "/v1.0/me");
    EXPECT_EQ(send("GET", "/v1.0/nowhere").status, 404);
    EXPECT_EQ(ms.count(MsRoute::other), 1u);
}

TEST_F(FakeTest, GraphWantsABearerTokenAndSendMailWantsBase64MIME) {
    EXPECT_EQ(send("GET", "/v1.0/me", "", {}).status, 401);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", "not base64!", {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}})
                  .status,
              400);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", base64("Subject: x\r\n\r\nhi"),
                   {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}})
                  .status,
              400);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", base64("Subject: x\r\n\r\nhi"),
                   {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}})
                  .status,
              202);
    EXPECT_EQ(ms.sentMime(), std::vector<std::string>{"Subject: x\r\n\r\nhi"});
    EXPECT_EQ(ms.requests(MsRoute::sendMail).back().mime, "Subject: x\r\n\r\nhi");
}

TEST_F(FakeTest, AnUploadSessionAssemblesItsChunksIntoTheDraft) {
    std::vector<std::pair<std::string, std::string>> json = {{"Authorization", "Bearer t"},
                                                             {"Content-Type", "application/json"}};
    auto created = send("POST", "/v1.0/me/messages", R"({"subject":"scan"})", json);
    ASSERT_EQ(created.status, 201);
    std::string id = nlohmann::json::parse(created.body)["id"];
    auto session = send("POST", "/v1.0/me/messages/" + id + "/attachments/createUploadSession",
                        R"({"AttachmentItem":{"attachmentType":"file","name":"scan.pdf","size":10,"contentType":"application/pdf"}})",
                        json);
    ASSERT_EQ(session.status, 201);
    std::string uploadURL = nlohmann::json::parse(session.body)["uploadUrl"];

    EXPECT_EQ(send("PUT", uploadURL, "01234", {{"Content-Range", "bytes 0-4/10"}, {"Authorization", "Bearer t"}}).status,
              401)
        << "the upload URL refuses a bearer token";
    EXPECT_EQ(send("PUT", uploadURL, "56789", {{"Content-Range", "bytes 5-9/10"}}).status, 416) << "out of order";
    EXPECT_EQ(send("PUT", uploadURL, "01234", {{"Content-Range", "bytes 0-4/10"}}).status, 200);
    EXPECT_EQ(send("PUT", uploadURL, "56789", {{"Content-Range", "bytes 5-9/10"}}).status, 201);
    EXPECT_EQ(send("POST", "/v1.0/me/messages/" + id + "/attachments",
                   R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"b.txt","contentType":"text/plain","contentBytes":")" +
                       base64("small") + "\"}",
                   json)
                  .status,
              201);
    EXPECT_EQ(send("POST", "/v1.0/me/messages/" + id + "/send").status, 202);

    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].message["subject"], "scan");
    EXPECT_TRUE(drafts[0].sent);
    ASSERT_EQ(drafts[0].attachments.size(), 2u);
    EXPECT_EQ(drafts[0].attachments[0].name, "scan.pdf");
    EXPECT_EQ(drafts[0].attachments[0].bytes, "0123456789");
    EXPECT_TRUE(drafts[0].attachments[0].uploaded);
    EXPECT_EQ(drafts[0].attachments[1].bytes, "small");

    EXPECT_EQ(send("DELETE", "/v1.0/me/messages/" + id).status, 204);
    EXPECT_TRUE(ms.drafts()[0].deleted);
    EXPECT_EQ(send("DELETE", "/v1.0/me/messages/" + id).status, 404);
}

// Another mailbox is refused as Graph refuses a delegated sign-in: so a test that sends as the
// office's shared mailbox shows the way that works with Microsoft.
TEST_F(FakeTest, AnotherMailboxIsRefusedAsGraphRefusesADelegatedSignIn) {
    auto tokenWith = [&](const std::string& scope) {
        auto reply = send("POST", "/organizations/oauth2/v2.0/token",
                          "grant_type=refresh_token&client_id=x&refresh_token=r&scope=" + graph::queryEscape(scope),
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
        return "Bearer " + nlohmann::json::parse(reply.body).value("access_token", "");
    };
    const std::string plain = tokenWith("https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Mail.ReadWrite");
    const std::string shared = tokenWith("https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Mail.ReadWrite "
                                         "https://graph.microsoft.com/Mail.Send.Shared");
    ms.setMailboxRights("reception@contoso.example", {true, true});
    // The Graph error code of a request, or its status when it went through.
    auto answer = [&](const std::string& token, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& type) {
        auto r = send(method, path, body, {{"Authorization", token}, {"Content-Type", type}});
        if (r.status < 300) return std::to_string(r.status);
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        return std::to_string(r.status) + " " + (doc.is_object() ? doc["error"].value("code", "") : "");
    };
    auto mime = [](const std::string& from) { return base64("From: " + from + "\r\nTo: a@x.example\r\n\r\nhi"); };
    const std::string users = "/v1.0/users/reception@contoso.example";
    struct Case {
        const char* name;
        std::string token, method, path, body, type;
        testing::MsMailboxRights rights;
        std::string want;
    };
    const Case cases[] = {
        {"sendMail of the mailbox", shared, "POST", users + "/sendMail", mime("Desk <reception@contoso.example>"),
         "text/plain", {true, true}, "202"},
        {"without Mail.Send.Shared", plain, "POST", users + "/sendMail", mime("reception@contoso.example"),
         "text/plain", {true, true}, "403 ErrorAccessDenied"},
        {"without Send as", shared, "POST", users + "/sendMail", mime("reception@contoso.example"), "text/plain",
         {false, true}, "403 ErrorSendAsDenied"},
        {"without Full Access", shared, "POST", users + "/sendMail", mime("reception@contoso.example"), "text/plain",
         {true, false}, "403 ErrorAccessDenied"},
        {"from someone else", shared, "POST", users + "/sendMail", mime("boss@contoso.example"), "text/plain",
         {true, true}, "403 ErrorSendAsDenied"},
        {"a mailbox Graph doesn't know", shared, "POST", "/v1.0/users/nobody@contoso.example/sendMail",
         mime("nobody@contoso.example"), "text/plain", {true, true}, "404 ErrorInvalidUser"},
        {"a draft in the mailbox", shared, "POST", users + "/messages", R"({"subject":"x"})", "application/json",
         {true, true}, "403 ErrorAccessDenied"},
        {"an upload session on its message", shared, "POST", users + "/messages/AAMk=/attachments/createUploadSession",
         R"({"AttachmentItem":{"attachmentType":"file","name":"a.pdf","size":10}})", "application/json", {true, true},
         "403 ErrorAccessDenied"},
        {"the signed-in mailbox under /users", plain, "POST", "/v1.0/users/scanner@contoso.example/sendMail",
         mime("scanner@contoso.example"), "text/plain", {false, false}, "202"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms.setMailboxRights("reception@contoso.example", c.rights);
        EXPECT_EQ(answer(c.token, c.method, c.path, c.body, c.type), c.want);
    }

    // A draft of the signed-in mailbox that names the mailbox in "from" goes out with Send as.
    for (bool sendAs : {false, true}) {
        SCOPED_TRACE(sendAs ? "with Send as" : "without Send as");
        ms.setMailboxRights("reception@contoso.example", {sendAs, false});
        auto created = send("POST", "/v1.0/me/messages",
                            R"({"subject":"x","from":{"emailAddress":{"address":"reception@contoso.example"}}})",
                            {{"Authorization", shared}, {"Content-Type", "application/json"}});
        ASSERT_EQ(created.status, 201);
        std::string id = nlohmann::json::parse(created.body)["id"];
        EXPECT_EQ(answer(shared, "POST", "/v1.0/me/messages/" + id + "/send", "", ""),
                  sendAs ? "202" : "403 ErrorSendAsDenied");
    }
}

TEST_F(FakeTest, WaitForSeesRequestsFromOtherThreads) {
    MsReply slow = MsReply::text(202, "", "");
    slow.delay = std::chrono::milliseconds(200);
    ms.reply(MsRoute::sendDraft, slow);
    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) send("POST", "/v1.0/me/messages/x/send");
    });
    EXPECT_TRUE(ms.waitFor(MsRoute::sendDraft, 3));
    caller.join();
    EXPECT_FALSE(ms.waitFor(MsRoute::sendDraft, 4, std::chrono::milliseconds(50)));
}

TEST(FakeMicrosoftPort, ListensOnTheGivenPort) {
    int port;
    {
        FakeMicrosoft any;
        port = any.port();
        EXPECT_GT(port, 0);
    }
    FakeMicrosoft fixed(port);
    EXPECT_EQ(fixed.port(), port);
    EXPECT_EQ(fixed.base(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(FakeMicrosoft clash(port), std::runtime_error);
}

// With app registrations known, the identity platform refuses what Microsoft refuses, with its
// error word, HTTP status and AADSTS code; and it records the tenant and client of each request.
TEST_F(FakeTest, KnownRegistrationsAreRefusedAsMicrosoftRefusesThem) {
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", tenant = "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6";
    ms.registerApp({app, tenant, {"contoso.onmicrosoft.com"}});
    testing::MsApp shared{"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", tenant, {}};
    shared.multiTenant = true;
    shared.publicClient = false;
    ms.registerApp(shared);
    auto form = [](const std::string& client, const std::string& grant = "") {
        std::string body = "client_id=" + client + "&scope=offline_access";
        if (!grant.empty()) body += "&grant_type=" + grant + "&device_code=fake-device-code-1";
        return body;
    };
    const std::vector<std::pair<std::string, std::string>> formType = {
        {"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string device = "urn:ietf:params:oauth:grant-type:device_code";
    struct Case {
        const char* name;
        std::string path, body;
        int status;
        std::string error, code;
    };
    const Case cases[] = {
        {"its tenant by ID", "/" + tenant + "/oauth2/v2.0/devicecode", form(app), 200, "", ""},
        {"its tenant by domain, any case", "/Contoso.onmicrosoft.com/oauth2/v2.0/devicecode", form(app), 200, "", ""},
        {"unknown tenant", "/fabrikam.onmicrosoft.com/oauth2/v2.0/devicecode", form(app), 400, "invalid_request",
         "AADSTS90002"},
        {"unknown client", "/" + tenant + "/oauth2/v2.0/devicecode", form("11111111-2222-3333-4444-555555555555"), 400,
         "unauthorized_client", "AADSTS700016"},
        {"single-tenant at organizations", "/organizations/oauth2/v2.0/devicecode", form(app), 400, "invalid_request",
         "AADSTS50194"},
        {"multi-tenant at organizations", "/organizations/oauth2/v2.0/devicecode", form(shared.clientID), 200, "", ""},
        {"public client flows off", "/organizations/oauth2/v2.0/token", form(shared.clientID, device), 401,
         "invalid_client", "AADSTS7000218"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send("POST", c.path, c.body, formType);
        EXPECT_EQ(r.status, c.status) << r.body;
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_EQ(doc.value("error", ""), c.error) << r.body;
        EXPECT_EQ(doc.value("error_description", "").rfind(c.code, 0), 0u) << r.body;
    }
    auto reqs = ms.requests(MsRoute::devicecode);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].tenant, tenant);
    EXPECT_EQ(reqs[0].clientID, app);

    // The authorize page shows its refusal itself: an unregistered redirect URI sends the browser nowhere.
    auto page = send("GET", "/" + tenant + "/oauth2/v2.0/authorize?client_id=" + app +
                                "&redirect_uri=http%3A%2F%2Flocalhost%3A9999%2F&response_type=code",
                     "", {});
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("AADSTS50011"), std::string::npos) << page.body;
}

// The client-credentials grant checks the assertion as Microsoft does: a valid one gets an app
// token, and each fault in it gets Microsoft's refusal; app tokens then act on the mailboxes
// the app may act on, and on no /me.
TEST_F(FakeTest, TheClientCredentialsGrantChecksTheAssertionForReal) {
    testing::DataFolder data;
    store::resetConfigForTest();
    store::loadConfig();
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", tenant = "contoso.onmicrosoft.com";
    auto mine = graph::makeAppCertificate("OFFICE-PC");
    auto other = graph::makeAppCertificate("OTHER-PC");
    ASSERT_TRUE(mine && other);
    testing::MsApp registration{app, "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6", {tenant}};
    registration.certificates = {graph::certificateDER(mine->certificate)};
    registration.mailboxRoles["scans@contoso.onmicrosoft.com"] = {"Mail.Send"};
    registration.publicClient = false;
    ms.registerApp(registration);
    const std::string path = "/" + tenant + "/oauth2/v2.0/token", aud = ms.base() + path;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));

    auto assertion = [&](const graph::StoredCertificate& cert, std::function<void(nlohmann::json&)> claims = {},
                         std::function<void(nlohmann::json&)> header = {}) {
        std::string signed_ = *graph::clientAssertion(app, aud, cert.certificate, cert.key, Time::fromUnix(now));
        if (!claims && !header) return signed_;
        // Re-signed after the change, so only the change is wrong.
        size_t dot = signed_.find('.'), dot2 = signed_.find('.', dot + 1);
        auto h = nlohmann::json::parse(decodeBase64url(signed_.substr(0, dot)));
        auto c = nlohmann::json::parse(decodeBase64url(signed_.substr(dot + 1, dot2 - dot - 1)));
        if (header) header(h);
        if (claims) claims(c);
        std::string part = base64url(h.dump()) + "." + base64url(c.dump());
        return part + "." + base64url(*graph::signPS256(cert.key, part));
    };
    auto grant = [&](const std::string& assertion, const std::string& scope = "https://graph.microsoft.com/.default") {
        std::string body = graph::encodeForm({{"grant_type", "client_credentials"},
                                              {"client_id", app},
                                              {"scope", scope},
                                              {"client_assertion_type",
                                               "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                              {"client_assertion", assertion}});
        return send("POST", path, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    };
    struct Case {
        const char* name;
        std::string assertion;
        std::string scope;
        std::string code;  // the AADSTS code at the start of the description, "" for a token
    };
    const std::string good = assertion(*mine);
    std::string badSignature = good;
    badSignature[badSignature.size() - 5] = badSignature[badSignature.size() - 5] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"as Ferrovane makes it", good, "https://graph.microsoft.com/.default", ""},
        {"the same jti again", good, "https://graph.microsoft.com/.default", "AADSTS50013"},
        {"a certificate not uploaded", assertion(*other), "https://graph.microsoft.com/.default", "AADSTS700027"},
        {"a signature that doesn't match", badSignature, "https://graph.microsoft.com/.default", "AADSTS700027"},
        {"RS256 with x5t, as older pages said",
         assertion(*mine, {}, [](nlohmann::json& h) { h["alg"] = "RS256"; h.erase("x5t#S256"); h["x5t"] = "abc"; }),
         "https://graph.microsoft.com/.default", "AADSTS50027"},
        {"another audience", assertion(*mine, [](nlohmann::json& c) { c["aud"] = "https://login.microsoftonline.com/"; }),
         "https://graph.microsoft.com/.default", "AADSTS700023"},
        {"issued by another client", assertion(*mine, [](nlohmann::json& c) { c["iss"] = "someone"; }),
         "https://graph.microsoft.com/.default", "AADSTS700021"},
        {"expired", assertion(*mine, [&](nlohmann::json& c) { c["exp"] = now - 1; }),
         "https://graph.microsoft.com/.default", "AADSTS700024"},
        {"not valid yet", assertion(*mine, [&](nlohmann::json& c) { c["nbf"] = now + 3600; }),
         "https://graph.microsoft.com/.default", "AADSTS700024"},
        {"delegated scopes", assertion(*mine), "https://graph.microsoft.com/Mail.Send", "AADSTS1002012"},
    };
    std::string appToken;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = grant(c.assertion, c.scope);
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        if (c.code.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
            appToken = doc.value("access_token", "");
            EXPECT_FALSE(doc.contains("refresh_token"));
            continue;
        }
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_EQ(doc.value("error_description", "").rfind(c.code + ":", 0), 0u) << r.body;
    }
    ASSERT_FALSE(appToken.empty());

    // The same app allowing public client flows has no credentials Microsoft takes.
    registration.publicClient = true;
    ms.registerApp(registration);
    auto publicApp = grant(assertion(*mine));
    EXPECT_EQ(publicApp.status, 401) << publicApp.body;
    EXPECT_NE(publicApp.body.find("\"error_description\":\"AADSTS700025:"), std::string::npos) << publicApp.body;
    const std::vector<std::pair<std::string, std::string>> asApp = {{"Authorization", "Bearer " + appToken},
                                                                    {"Content-Type", "text/plain"}};
    EXPECT_EQ(send("POST", "/v1.0/users/scans@contoso.onmicrosoft.com/sendMail", base64("Subject: x\r\n\r\nhi"), asApp).status, 202);
    EXPECT_EQ(send("POST", "/v1.0/users/ceo@contoso.onmicrosoft.com/sendMail", base64("Subject: x\r\n\r\nhi"), asApp).status, 403);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", base64("Subject: x\r\n\r\nhi"), asApp).status, 400);
    EXPECT_EQ(ms.requests(MsRoute::sendMail)[0].mailbox, "scans@contoso.onmicrosoft.com");
}

}  // namespace
}  // namespace ferrovane::authtest
