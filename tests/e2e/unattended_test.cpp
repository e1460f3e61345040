// Unattended sending from outside: the test build of the binary set up through the setup page's
// API, the certificate downloaded and uploaded to a fake Microsoft that checks every assertion,
// scans delivered as the configured mailbox, the status command's rows, and the private key in
// no reply of any route, in no log line and not in the settings in the clear.
#include "setup_server_fixture.h"

#include <algorithm>

#include "common/base64.h"
#include "common/text.h"
#include "graph/sign_in_mode.h"
#include "store/protect.h"
#include "support/unattended.h"

namespace ferrovane::testing {
namespace {

class UnattendedTest : public SetupServerTest {
protected:
    void SetUp() override {
        SetupServerTest::SetUp();
        ms->registerApp(unattendedApp());
    }

    // Everything a reply could give the private key away as: its DER, in base64 and in hex.
    std::vector<std::string> keyForms(const std::string& stored) {
        auto der = store::unprotect(decodeBase64(stored));
        EXPECT_TRUE(der && der->size() > 1000) << "the test reads the key as the service does";
        if (!der) return {};
        std::string hex;
        for (unsigned char c : *der) hex += format("%02x", c);
        std::string b64 = encodeBase64(*der);
        // A line of the PEM body would be a 64-character run of the base64.
        return {*der, b64.substr(100, 64), hex.substr(200, 64), base64url(*der).substr(100, 64)};
    }
    void expectNone(const std::vector<std::string>& secrets, const std::string& text, const std::string& where) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "the private key in " << where;
        }
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << where;
    }
};

TEST_F(UnattendedTest, SetUpOnThePageScansGoOutAndTheKeyLeavesNoWhere) {
    start();
    ASSERT_EQ(action("/api/app", nlohmann::json({{"app_id", unattendedAppID}, {"tenant", unattendedDomain}}).dump()).status,
              200);
    HttpReply refused = action("/api/mode", R"({"mode":"certificate","mailbox":"scans"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"].get<std::string>().rfind("The mailbox is the address the scans are sent from", 0),
              0u)
        << refused.body;
    HttpReply set = action("/api/mode", nlohmann::json({{"mode", "certificate"}, {"mailbox", unattendedMailbox}}).dump());
    ASSERT_EQ(set.status, 200) << set.raw;
    auto doc = set.json();
    EXPECT_EQ(doc["mode"], "certificate");
    EXPECT_EQ(doc["mailbox"], unattendedMailbox);
    EXPECT_EQ(doc["account"], unattendedMailbox);
    std::vector<std::string> keys;
    for (auto it = doc["certificate"].begin(); it != doc["certificate"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"not_after", "sha1", "sha256"}));
    EXPECT_TRUE(doc["new_certificate"].is_null());
    EXPECT_NE(doc["scope_commands"].get<std::string>().find("-Role \"Application Mail.Send\""), std::string::npos);

    // The public certificate, as a download to upload.
    HttpReply cer = get("/api/certificate.cer");
    ASSERT_EQ(cer.status, 200);
    EXPECT_EQ(cer.header("Content-Type"), "application/pkix-cert");
    EXPECT_EQ(cer.header("Content-Disposition"), "attachment; filename=\"Ferrovane.cer\"");
    EXPECT_EQ(cer.body, decodeBase64(config().value("certificate", "")));
    EXPECT_EQ(cer.body, readFile(data() / "Ferrovane.cer"));

    // Before the upload Microsoft refuses it, and the page and the status command say so.
    ASSERT_TRUE(eventually([&] { return !get("/api/status").json()["sign_in_error"].get<std::string>().empty(); }, 90s))
        << log();
    Finished report = status();
    EXPECT_EQ(report.exitCode, 2) << report.out;
    EXPECT_NE(report.out.find("  ! Microsoft 365 doesn't accept this PC's certificate sign-in"), std::string::npos)
        << report.out;

    ms->addCertificate(unattendedAppID, cer.body);
    Finished sent = runProgram({"/usr/bin/swaks", "--server", "127.0.0.1:25", "--from", "copier@office.example", "--to",
                                "boss@contoso.onmicrosoft.com", "--header", "Subject: unattended", "--body", "scan"},
                               {}, "", 120s);
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 1; }, 90s)) << log();
    EXPECT_EQ(ms->requests(MsRoute::sendMail).at(0).path, "/v1.0/users/" + unattendedMailbox + "/sendMail");
    ASSERT_TRUE(eventually([&] { return get("/api/status").json()["sign_in_error"] == ""; }, 30s)) << log();

    report = status();
    EXPECT_EQ(report.exitCode, 0) << report.out;
    EXPECT_NE(report.out.find("  Sends as              " + unattendedMailbox + "\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("  Signs in with         this PC's certificate, unattended, ends "), std::string::npos)
        << report.out;

    // A renewal: the download is the new one, and the one in use stays.
    HttpReply renewed = action("/api/certificate");
    ASSERT_EQ(renewed.status, 200) << renewed.raw;
    EXPECT_FALSE(renewed.json()["new_certificate"].is_null());
    EXPECT_EQ(renewed.json()["certificate"], doc["certificate"]);
    EXPECT_EQ(get("/api/certificate.cer").body, decodeBase64(config().value("new_certificate", "")));
    EXPECT_NE(status().out.find("; a new one waits for Microsoft"), std::string::npos);

    // Neither key anywhere: not in a reply of any route, whichever method, not in the log, and
    // in the settings only protected.
    std::vector<std::string> secrets = keyForms(config().value("certificate_key", ""));
    for (const auto& s : keyForms(config().value("new_certificate_key", ""))) secrets.push_back(s);
    ASSERT_EQ(secrets.size(), 8u);
    const std::vector<std::string> paths = {"/",          "/api/status",       "/api/certificate.cer", "/log",
                                            "/auth/callback", "/api/login",    "/api/login/device",    "/api/test",
                                            "/api/port",  "/api/large",        "/api/tls",             "/api/alerts",
                                            "/api/alerts/test", "/api/failed/retry", "/api/certificate", "/api/mode",
                                            "/api/app",   "/api/signout",      "/index.html"};
    for (const auto& path : paths) {
        expectNone(secrets, get(path).raw, "GET " + path);
        expectNone(secrets, action(path, "{}").raw, "POST " + path);
    }
    expectNone(secrets, readFile(data() / "log.txt"), "the log");
    std::string settings = readFile(data() / "config.json");
    expectNone(secrets, settings, "config.json");
}

TEST_F(UnattendedTest, WithoutTheOrganizationsOwnAppThePageSaysWhatFirst) {
    start();
    HttpReply refused = action("/api/mode", nlohmann::json({{"mode", "certificate"}, {"mailbox", unattendedMailbox}}).dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"],
              "Sending unattended with a certificate needs your organization's own app registration: enter its "
              "application (client) ID and directory (tenant) ID under step 1 of the setup page first.");
    EXPECT_EQ(action("/api/mode", R"({"mode":"sideways"})").json()["error"],
              "choose the mode \"delegated\" (sign in as a mailbox) or \"certificate\" (send unattended)");
    HttpReply none = get("/api/certificate.cer");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "Ferrovane has no certificate yet. Make one under step 1 of the setup page.\n");
    EXPECT_EQ(get("/api/status").json()["mode"], "delegated");
}

// The README shows the commands for RBAC for Applications as Ferrovane prints them.
TEST(UnattendedReadmeTest, ShowsTheCommandsAsFerrovanePrintsThem) {
    store::Config c;
    c.Mode = "certificate";
    c.Mailbox = "scans@contoso.com";
    c.AppID = unattendedAppID;
    std::string readme = readFile(fs::path(FERROVANE_APP_SCRIPT).parent_path().parent_path() / "README.md");
    std::string commands = graph::scopeCommands(c);
    ASSERT_FALSE(commands.empty());
    for (size_t at = 0, end; (end = commands.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = commands.substr(at, end - at);
        EXPECT_NE(readme.find("     " + line + "\n"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace ferrovane::testing
