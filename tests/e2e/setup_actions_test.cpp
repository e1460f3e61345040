// Each action of the setup page end to end: its reply, config.json, log.txt and what the
// service then really does (the copier port moves, STARTTLS comes and goes, a test message
// is sent, failed scans go back to the queue).
#include "setup_server_fixture.h"
#include "support/webhook_receiver.h"

namespace ferrovane::testing {
namespace {

// The first line the copier port sends, and the EHLO reply; "" when nothing listens.
std::string ehloOn(int port) {
    Finished f = runProgram({pythonPath, "-c", R"PY(
import smtplib, sys
try:
    s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20)
    code, text = s.ehlo("copier.office")
    print(code, text.decode())
    s.quit()
except ConnectionRefusedError:
    print("refused")
)PY", std::to_string(port)});
    return f.out;
}

// A scan in the failed folder the way the sender leaves one: message, record and note.
void plantFailed(const fs::path& failed, const std::string& name) {
    fs::create_directories(failed);
    writeFile(failed / (name + ".eml"), "Subject: " + name + "\r\n\r\nscan\r\n");
    writeFile(failed / (name + ".json"),
              "{\"rcpts\":[\"someone@contoso.example\"],\"received\":\"2026-01-05T10:00:00Z\",\"tries\":3}");
    writeFile(failed / (name + ".txt"), "Microsoft refused it.\r\n");
}

TEST_F(SetupServerTest, ActionsChangeSettingsAndTheRunningService) {
    signIn();
    start();

    // Port: the listener really moves.
    EXPECT_NE(ehloOn(25).find("250"), std::string::npos);
    HttpReply moved = action("/api/port", "{\"Port\": 587}");
    ASSERT_EQ(moved.status, 200) << moved.raw;
    EXPECT_EQ(moved.json()["port"], 587);
    EXPECT_EQ(config()["port"], 587);
    EXPECT_EQ(logCount("Now listening on port 587"), 1u);
    EXPECT_EQ(ehloOn(25), "refused\n");
    EXPECT_NE(ehloOn(587).find("250"), std::string::npos);
    // The same port again restarts it and still succeeds.
    EXPECT_EQ(action("/api/port", "{\"port\":587}").status, 200);
    EXPECT_EQ(logCount("Now listening on port 587"), 2u);

    // TLS: STARTTLS appears in the EHLO reply and goes away.
    HttpReply tlsOn = action("/api/tls", "{\"on\":true}");
    ASSERT_EQ(tlsOn.status, 200) << tlsOn.raw;
    EXPECT_EQ(tlsOn.json()["accept_tls"], true);
    EXPECT_EQ(config()["accept_tls"], true);
    EXPECT_EQ(logCount("Turned on 'Accept SSL/TLS from copiers'"), 1u);
    EXPECT_NE(ehloOn(587).find("STARTTLS"), std::string::npos);
    HttpReply tlsOff = action("/api/tls", "{\"ON\":false}");
    ASSERT_EQ(tlsOff.status, 200) << tlsOff.raw;
    EXPECT_EQ(config().value("accept_tls", false), false);
    EXPECT_EQ(logCount("Turned off 'Accept SSL/TLS from copiers'"), 1u);
    std::string plain = ehloOn(587);
    EXPECT_NE(plain.find("250"), std::string::npos);
    EXPECT_EQ(plain.find("STARTTLS"), std::string::npos) << plain;

    // Scans over 3 MB, with a signed-in mailbox that lacks Mail.ReadWrite: a sign-in address.
    HttpReply largeOn = action("/api/large", "{\"on\":true}");
    ASSERT_EQ(largeOn.status, 200) << largeOn.raw;
    auto onDoc = largeOn.json();
    ASSERT_EQ(onDoc.size(), 1u) << largeOn.body;
    std::string url = onDoc.value("auth_url", "");
    EXPECT_EQ(url.rfind(ms->base() + "/organizations/oauth2/v2.0/authorize?", 0), 0u) << url;
    EXPECT_NE(url.find("Mail.ReadWrite"), std::string::npos) << url;
    EXPECT_EQ(config()["allow_large"], true);
    EXPECT_EQ(logCount("Turned on 'Allow scans over 3 MB'; sign in again to give Ferrovane the extra Microsoft "
                       "permission"),
              1u);
    HttpReply largeOff = action("/api/large", "{\"on\":false}");
    ASSERT_EQ(largeOff.status, 200);
    EXPECT_EQ(largeOff.json()["allow_large"], false);
    EXPECT_EQ(config().value("allow_large", false), false);
    EXPECT_EQ(logCount("Turned off 'Allow scans over 3 MB'"), 1u);

    // Alerts: keys in any letter case; each error text; an empty body saves empty values.
    HttpReply saved = action("/api/alerts", "{\"EMAIL\":\"it@contoso.example; boss@contoso.example\","
                                            "\"WebHook\":\" https://hooks.example/x \"}");
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(config()["alert_email"], "it@contoso.example, boss@contoso.example");
    EXPECT_EQ(config()["webhook"], "https://hooks.example/x");
    EXPECT_EQ(saved.json()["alert_to"], "it@contoso.example, boss@contoso.example");
    EXPECT_EQ(logCount("Alert settings saved"), 1u);
    for (const auto& body : {"{\"email\":\"not an address@\"}", "{\"webhook\":\"ftp://hooks.example\"}",
                             "{\"email\":\"it@contoso.example\",\"webhook\":\"nonsense\"}"}) {
        HttpReply bad = action("/api/alerts", body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_FALSE(bad.json().value("error", "").empty()) << bad.body;
        EXPECT_EQ(config()["alert_email"], "it@contoso.example, boss@contoso.example") << body;
    }
    HttpReply cleared = action("/api/alerts");
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(config().value("alert_email", ""), "");
    EXPECT_EQ(config().value("webhook", ""), "");
    EXPECT_EQ(cleared.json()["alert_to"], mailbox);
    EXPECT_EQ(logCount("Alert settings saved"), 2u);

    // Test message: a spool pair appears and the sender, woken, delivers it.
    HttpReply test = action("/api/test");
    ASSERT_EQ(test.status, 200) << test.raw;
    EXPECT_EQ(logCount("Queued a test message to " + mailbox), 1u);
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 1; }, 30s)) << log();
    EXPECT_NE(ms->sentMime()[0].find(mailbox), std::string::npos);

    // Retry: two failed scans go back and are sent; the failure notes are cleared.
    plantFailed(data() / "failed", "20260105-100000.000000001-aaaa");
    plantFailed(data() / "failed", "20260105-100000.000000002-bbbb");
    HttpReply retried = action("/api/failed/retry");
    ASSERT_EQ(retried.status, 200) << retried.raw;
    EXPECT_EQ(filesIn("failed", ".eml"), 0u);
    EXPECT_TRUE(config().value("last_failure", "").empty());
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 3; }, 30s)) << log();
    EXPECT_EQ(action("/api/failed/retry").json().value("error", ""), "there are no failed scans to try again");

    // Sign-out.
    HttpReply out = action("/api/signout");
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(out.json()["account"], "");
    EXPECT_EQ(config().value("account", ""), "");
    EXPECT_EQ(logCount("Signed out"), 1u);
    EXPECT_EQ(action("/api/test").json().value("error", ""), "sign in first");
}

// Turning on large scans without a mailbox, or with the permission already granted, starts
// no sign-in.
TEST_F(SetupServerTest, LargeScansNeedNoSignInWhenGrantedOrSignedOut) {
    store::updateConfig([](store::Config& c) {
        c.Account = mailbox;
        c.LargeGranted = true;
    });
    start();
    HttpReply granted = action("/api/large", "{\"on\":true}");
    ASSERT_EQ(granted.status, 200);
    EXPECT_EQ(granted.json()["allow_large"], true);
    EXPECT_EQ(logCount("Turned on 'Allow scans over 3 MB'\r\n"), 1u) << log();
    action("/api/signout");
    HttpReply signedOut = action("/api/large", "{\"on\":true}");
    EXPECT_EQ(signedOut.json().count("auth_url"), 0u);
    EXPECT_EQ(ms->count(MsRoute::authorize), 0u);
}

// Retrying clears the failure notes that made the health verdict warn.
TEST_F(SetupServerTest, RetryClearsTheLastFailureButKeepsTheSizeErrorTime) {
    signIn();
    Time at = Time::now();
    store::updateConfig([&](store::Config& c) {
        c.LastFailure = "Microsoft refused it";
        c.LastFailureAt = at;
        c.SizeError = "too big";
        c.SizeErrorAt = at;
    });
    plantFailed(data() / "failed", "20260105-100000.000000001-aaaa");
    start();
    auto before = get("/api/status").json();
    EXPECT_EQ(before["health"]["state"], "warn");
    EXPECT_EQ(before["size_error"]["text"], "too big");
    HttpReply retried = action("/api/failed/retry");
    ASSERT_EQ(retried.status, 200) << retried.raw;
    auto doc = retried.json();
    EXPECT_EQ(doc["health"]["state"], "ok") << doc.dump();
    EXPECT_TRUE(doc["size_error"].is_null());
    EXPECT_EQ(config().value("last_failure", ""), "");
    EXPECT_EQ(config().value("size_error_at", ""), at.rfc3339());
}

// "Send a test alert": the three channels' results, in their order.
TEST_F(SetupServerTest, TestAlertReportsEachChannel) {
    signIn();
    WebhookReceiver hook;
    start();
    std::vector<std::string> keys;
    HttpReply bare = action("/api/alerts/test");
    ASSERT_EQ(bare.status, 200) << bare.raw;
    auto doc = bare.json();
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event_log", "webhook", "email"}));
    EXPECT_EQ(doc["webhook"], "off");
    EXPECT_EQ(doc["email"], "sent");
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() == 1; }, 30s));

    ASSERT_EQ(action("/api/alerts", "{\"webhook\":\"" + hook.url() + "\"}").status, 200);
    ms->reply(MsRoute::sendMail, MsReply::graphError(403, "ErrorAccessDenied", "Access is denied."));
    auto withHook = action("/api/alerts/test").json();
    EXPECT_EQ(withHook["webhook"], "sent");
    EXPECT_TRUE(hook.waitFor(1));
    EXPECT_NE(withHook["email"], "sent");
    EXPECT_FALSE(withHook.value("email", "").empty());
}

}  // namespace
}  // namespace ferrovane::testing
