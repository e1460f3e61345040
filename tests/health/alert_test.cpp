/*
 * Raises alerts and checks what arrives through three channels: the journal, a webhook and e-mail
 * sent through Graph. raise gives back one short result text per channel, and the tests compare
 * these with what the hook server, the ms server and the journal received. A channel that is off
 * or fails must leave the others working, and a webhook's failure must reach the log without the
 * key in its address. The expected times rest on a clock fixed at noon UTC on 5 March 2024.
 * Sign-in, webhook address, prepared answers and time limit must be in place before raise is
 * called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alert_fixture.h"
#include "common/json.h"
#include "common/process.h"
#include "common/signal.h"
#include "common/text.h"
#include "graph/http.h"
#include "health/alert.h"
#include "platform/platform.h"
#include "support/environment.h"
#include "support/loopback.h"

namespace ferrovane::health {
namespace {

using namespace std::chrono_literals;
using testing::MsReply;
using testing::MsRoute;

using testing::closedLoopbackPort;

// Holds <, > and & in its message so that the webhook test can tell JSON escaping from the raw
// text the journal keeps. The message names the computer PC, while the webhook body adds the real
// host name in other fields. It is returned by value, so a test may edit its own copy.
alert sample() {
    alert a;
    a.kind = "stuck";
    a.level = "error";
    a.eventID = 30;
    a.title = "scans are waiting to send";
    a.message = "Ferrovane on PC: 2 scans <waiting> & more.";
    a.mail = true;
    return a;
}

TEST_F(AlertTest, NothingSetUpStillReachesTheJournal) {
    // The fields of the result are journal, webhook and e-mail, in that order. With neither a
    // webhook address nor an account configured the last two report off, yet raise still writes
    // the journal record and the log line.
    alertResult r = raise(sample());
    EXPECT_EQ(r, (alertResult{"sent", "off", "off: not signed in"}));
    auto ev = recordedEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, "error");
    EXPECT_EQ(ev[0].id, 30);
    EXPECT_EQ(ev[0].text, sample().message);
    EXPECT_TRUE(logHas("Alert: " + sample().message));
    EXPECT_EQ(hook.requests().size(), 0u);

    // Recipients alone don't make an e-mail possible.
    store::updateConfig([](store::Config& c) { c.AlertEmail = "it@contoso.example"; });
    EXPECT_EQ(raise(sample()).Email, "off: not signed in");
    EXPECT_EQ(ms.count(MsRoute::sendMail), 0u);
}

TEST_F(AlertTest, ResultJSON) {
    EXPECT_EQ(json::write(alertResultRecord({"sent", "the webhook answered 404 Not Found", "off: not signed in"})),
              R"({"event_log":"sent","webhook":"the webhook answered 404 Not Found","email":"off: not signed in"})");
}

TEST_F(AlertTest, WebhookPayloadHasElevenKeysInOrder) {
    signIn();
    setWebhook(hook.url("/hook"));
    EXPECT_EQ(raise(sample()).Webhook, "sent");
    ASSERT_EQ(hook.requests().size(), 1u);
    auto got = hook.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.contentType, "application/json");
    // The name of the machine running the test appears twice in the body, so it is read here and
    // goes through the JSON writer, which quotes it. The expected keys are alphabetical, from
    // account to version, and the comparison is byte for byte: an extra key, a moved key or an
    // unescaped < fails it.
    std::string pc = platform::hostname();
    std::string want = std::string(R"({"account":"scanner@contoso.example","at":"2024-03-05T12:00:00Z","computer":)") +
                       json::write(json::Table(pc)) + R"(,"event_id":30,"kind":"stuck","level":"error",)" +
                       R"("message":"Ferrovane on PC: 2 scans \u003cwaiting\u003e \u0026 more.",)" +
                       R"("product":"ferrovane","text":)" +
                       json::write(json::Table("Ferrovane on " + pc +
                                               ": scans are waiting to send. Ferrovane on PC: 2 scans <waiting> & more.")) +
                       R"(,"title":"scans are waiting to send","version":"0.2.1"})";
    EXPECT_EQ(got.body, want);
}

TEST_F(AlertTest, WebhookOutcomes) {
    // A recognisable key in the webhook's path lets the searches below show that neither the log
    // nor the journal repeats the address, even when a failure is being reported.
    const std::string secret = "/services/T000/B000/s3cr3tKEY";
    int closedPort = closedLoopbackPort();
    hook.answer(secret + "/moved", 302, hook.url("/landing"));
    hook.answer(secret + "/broken", 500);
    hook.answer(secret + "/gone", 404);
    hook.hang(secret + "/silent");
    hook.answer(secret + "/to-file", 302, "file:///etc/passwd");
    hook.answer(secret + "/to-ftp", 302, "ftp://127.0.0.1/x");
    // A chain of redirects: /chain/N sends to /chain/N-1, /chain/0 answers 200.
    for (int i = 1; i <= 6; i++) hook.answer("/chain/" + std::to_string(i), 307, hook.url("/chain/" + std::to_string(i - 1)));
    // The silent address doesn't answer, so its case lasts until this limit runs out.
    setWebhookTimeoutForTest(500ms);

    struct Case {
        std::string url;
        std::string result;
    };
    // A webhook may redirect five times. /chain/5 arrives at /chain/0 with its fifth hop and
    // counts as sent; /chain/6 has used five hops when it stands at /chain/1, so the sixth is
    // refused. An error status is quoted in the result, while a closed port, a time-out, a
    // redirect to file or ftp and too many hops share one text.
    const Case cases[] = {
        {hook.url(secret), "sent"},
        {hook.url(secret + "/moved"), "sent"},
        {hook.url(secret + "/broken"), "the webhook answered 500 Internal Server Error"},
        {hook.url(secret + "/gone"), "the webhook answered 404 Not Found"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + secret, "couldn't reach the webhook"},
        {hook.url(secret + "/silent"), "couldn't reach the webhook"},
        {hook.url(secret + "/to-file"), "couldn't reach the webhook"},
        {hook.url(secret + "/to-ftp"), "couldn't reach the webhook"},
        {hook.url("/chain/5"), "sent"},
        {hook.url("/chain/6"), "couldn't reach the webhook"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Five cases expect the same failure text, so a line left over from an earlier case could
        // satisfy logHas for a later one.
        store::resetLogForTest();
        setWebhook(c.url);
        alertResult r = raise(sample());
        EXPECT_EQ(r.Webhook, c.result);
        // A failing webhook doesn't stop the other channels.
        EXPECT_EQ(r.EventLog, "sent");
        EXPECT_EQ(r.Email, "off: not signed in");
        if (c.result != "sent") {
            EXPECT_TRUE(logHas("Couldn't send the alert to the webhook: " + c.result));
        }
        // Placed outside the if so that it covers the delivered cases as well as the failed ones.
        for (const auto& line : logTexts()) EXPECT_EQ(line.find("s3cr3tKEY"), std::string::npos) << line;
    }
    // The redirect chain took exactly 5 hops before giving up on the sixth.
    size_t landed = 0;
    // Adds 1 for a request with this path. Both /chain/5 and /chain/6 head for /chain/0, so a
    // total of 1 means the first arrived and the second was stopped on the way; 2 would mean a
    // sixth hop was followed.
    for (const auto& req : hook.requests()) landed += req.path == "/chain/0";
    EXPECT_EQ(landed, 1u);
    // Nor in the log file, nor in the journal records.
    EXPECT_EQ(store::logTail(1 << 20).find("s3cr3tKEY"), std::string::npos);
    for (const auto& e : recordedEvents()) EXPECT_EQ(e.text.find("s3cr3tKEY"), std::string::npos);
}

// Stopping the service cuts a webhook post short instead of waiting out its time limit.
TEST_F(AlertTest, StopCutsAHangingWebhookShort) {
    hook.hang("/silent");
    setWebhookTimeoutForTest(std::chrono::minutes(10));  // far beyond the test's own limit
    setWebhook(hook.url("/silent"));
    StopSignal stop;
    // Has to come before raise: it ties the requests to the signal that the other thread closes.
    // Without it the post would hang until the ten-minute limit.
    graph::cancelRequestsOn(stop);
    // Waits until the hook server has seen the request, so the stop arrives while the post is
    // hanging and not before it began. If that doesn't happen within 60 seconds, EXPECT records
    // the failure and the signal is closed anyway, so the thread ends and can be joined.
    std::thread stopper([&] {
        EXPECT_TRUE(testing::eventually([&] { return !hook.requests().empty(); }, 60s));
        stop.close();
    });
    alertResult r = raise(sample());
    stopper.join();
    EXPECT_EQ(r.Webhook, "couldn't reach the webhook");
}

TEST_F(AlertTest, RedirectsToOtherProtocolsAreNotFollowed) {
    // A listener the redirects point at: a followed redirect would show as a connection.
    testing::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::string target = "127.0.0.1:" + std::to_string(listener.port()) + "/x";
    setWebhookTimeoutForTest(2s);

    for (const std::string scheme : {"ftp", "dict", "gopher", "telnet", "smtp"}) {
        SCOPED_TRACE(scheme);
        hook.answer("/" + scheme, 302, scheme + "://" + target);
        setWebhook(hook.url("/" + scheme));
        EXPECT_EQ(raise(sample()).Webhook, "couldn't reach the webhook");
        // raise has returned, so a connection it made would already wait to be accepted.
        EXPECT_FALSE(listener.accept(std::chrono::milliseconds(0)).ok());
    }
}

// The webhook's own client honours the system's proxy settings, as the Graph client does.
TEST_F(AlertTest, WebhookGoesThroughTheSystemProxy) {
    // The hook server plays the proxy. Names under .invalid don't resolve, so the post can't get
    // through without it. The variable is removed before the ASSERT, which could otherwise leave
    // the test early with the proxy still set.
    testing::setEnv("http_proxy", hook.url(""));
    setWebhook("http://hooks.example.invalid/x");
    EXPECT_EQ(raise(sample()).Webhook, "sent");
    testing::unsetEnv("http_proxy");
    ASSERT_EQ(hook.requests().size(), 1u);
    // A client talking to a proxy puts the full address in the request line, where a direct
    // request would carry just /x.
    EXPECT_EQ(hook.requests()[0].path, "http://hooks.example.invalid/x");
    EXPECT_EQ(hook.requests()[0].method, "POST");
}

TEST_F(AlertTest, EmailIsTheAlertMessageSentAtOnce) {
    testing::LocalZone tz(1);
    signIn();
    store::updateConfig([](store::Config& c) { c.AlertEmail = "it@contoso.example, boss@contoso.example"; });
    alertResult r = raise(sample());
    EXPECT_EQ(r.Email, "sent");
    ASSERT_EQ(ms.sentMime().size(), 1u);

    // Builds the expected mail from two separate addresses, which also checks that the
    // comma-separated AlertEmail setting was split and trimmed. The Date lines agree because clock
    // and zone are fixed.
    std::string want = alertMessage({"it@contoso.example", "boss@contoso.example"}, platform::hostname(), sample());
    std::string got = ms.sentMime()[0];
    // Graph sends as the signed-in mailbox: only the From line is rewritten.
    size_t cut = want.find("\r\n");
    EXPECT_EQ(got.substr(got.find("\r\n")), want.substr(cut));
    EXPECT_EQ(got.substr(0, got.find("\r\n")), std::string("From: Ferrovane <") + mailbox + ">");

    // Not through the queue.
    EXPECT_TRUE(std::filesystem::is_empty(data.data() / "queue") || !std::filesystem::exists(data.data() / "queue"));
}

TEST_F(AlertTest, AlertMessageBytes) {
    testing::LocalZone tz(1);
    alert a = sample();
    a.title = "not receiving scans from copiers";
    a.message = "Ferrovane on OFFICE-PC: Not receiving scans from copiers: port 25 is already in use on this PC.";
    // The computer's name is passed in, so the bytes don't depend on the machine running the test.
    // Noon UTC becomes 13:00:00 +0100 in the zone one hour east.
    EXPECT_EQ(alertMessage({"a@contoso.example", "b@contoso.example"}, "OFFICE-PC", a),
              "From: Ferrovane <ferrovane@ferrovane.invalid>\r\n"
              "To: a@contoso.example, b@contoso.example\r\n"
              "Subject: Ferrovane on OFFICE-PC: not receiving scans from copiers\r\n"
              "Date: Tue, 05 Mar 2024 13:00:00 +0100\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "Ferrovane on OFFICE-PC: Not receiving scans from copiers: port 25 is already in use on this PC.\r\n"
              "\r\n"
              "The setup page is at http://localhost:2526 on OFFICE-PC.\r\n"
              "\r\n"
              "This alert comes from Ferrovane. To change where alerts go, open the setup page and look under "
              "Alerts.\r\n");
}

TEST_F(AlertTest, EmailResults) {
    signIn();
    alert signinAlert = sample();
    // An alert with mail off is refused with a text of its own, although the account is signed in
    // and the next alert does go out.
    signinAlert.mail = false;
    EXPECT_EQ(raise(signinAlert).Email, "not possible: the Microsoft 365 sign-in is the problem");

    // No AlertEmail: the alert goes to the mailbox itself.
    EXPECT_EQ(raise(sample()).Email, "sent");
    ASSERT_EQ(ms.sentMime().size(), 1u);
    // The leading line break ties the match to the start of a header line, and the trailing one
    // rules out a second recipient.
    EXPECT_NE(ms.sentMime()[0].find(std::string("\r\nTo: ") + mailbox + "\r\n"), std::string::npos);

    ms.reply(MsRoute::sendMail, MsReply::graphError(403, "ErrorAccessDenied", "Access is denied."));
    store::updateConfig([](store::Config& c) { c.AlertEmail = "it@contoso.example"; });
    alertResult failed = raise(sample());
    // The wording for a refusal by Graph is left open; what counts is that it is neither empty nor
    // sent, and that the log repeats it together with the recipient.
    EXPECT_NE(failed.Email, "sent");
    EXPECT_FALSE(failed.Email.empty());
    EXPECT_TRUE(logHas("Couldn't email the alert to it@contoso.example: " + failed.Email));

    store::updateConfig([](store::Config& c) { c.SignInError = "Someone changed the password."; });
    // The count already includes the earlier sends, so it is compared before and after: with a
    // sign-in error stored, raise has to give up without asking Graph to send.
    size_t before = ms.count(MsRoute::sendMail);
    EXPECT_EQ(raise(sample()).Email, "not possible: Microsoft 365 needs a new sign-in");
    EXPECT_EQ(ms.count(MsRoute::sendMail), before);
}

TEST_F(AlertTest, TestAlertReachesEveryChannelButNotTheAlertLine) {
    signIn();
    setWebhook(hook.url("/hook"));
    alertResult r = testAlert();
    EXPECT_EQ(r, (alertResult{"sent", "sent", "sent"}));
    auto ev = recordedEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 90);
    EXPECT_EQ(ev[0].level, "info");
    EXPECT_EQ(ev[0].text, "This is a test alert from Ferrovane on " + platform::hostname() +
                              ". If something stops scans getting through, an alert like this one says what and what "
                              "to do.");
    // raise logs a line beginning with Alert: for a real alert. A test alert goes through the same
    // three channels but must not leave such a line, or the log would show a problem that didn't
    // exist.
    for (const auto& line : logTexts()) EXPECT_FALSE(startsWith(line, "Alert: ")) << line;
    auto body = json::parse(hook.requests().at(0).body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["kind"], "test");
    EXPECT_EQ((*body)["event_id"], 90);
    EXPECT_EQ((*body)["title"], "test alert");

    // A failing channel of the test alert is logged.
    hook.answer("/hook", 500);
    EXPECT_EQ(testAlert().Webhook, "the webhook answered 500 Internal Server Error");
    EXPECT_TRUE(logHas("Couldn't send the alert to the webhook: the webhook answered 500 Internal Server Error"));
}

TEST_F(AlertTest, AlertTo) {
    // One config is filled step by step. The account's mailbox serves as the address once it is
    // known, and AlertEmail takes precedence over it although Account stays set.
    store::Config c;
    EXPECT_EQ(alertTo(c), "");
    c.Account = mailbox;
    EXPECT_EQ(alertTo(c), mailbox);
    c.AlertEmail = "it@contoso.example";
    EXPECT_EQ(alertTo(c), "it@contoso.example");
}

}  // namespace
}  // namespace ferrovane::health
