#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alert_fixture.h"
#include "common/json.h"
#include "common/process.h"
#include "common/signal.h"
#include "common/text.h"
#include "health/monitor.h"
#include "platform/platform.h"
#include "relay/spool.h"
#include "support/unattended.h"

namespace ferrovane::health {
namespace {

using namespace std::chrono_literals;
using testing::MsRoute;
namespace fs = std::filesystem;

const char* copierMessage =
    "From: copier@office.example\r\nTo: a@contoso.example\r\nSubject: Scan\r\n\r\nscan\r\n";

// The monitor with the clock, the listener and the channels under the test's control.
class MonitorTest : public AlertTest {
protected:
    void SetUp() override {
        AlertTest::SetUp();
        resetMonitorForTest();
        setListenerError([this] {
            std::lock_guard lock(listenerMu);
            return listenerErr;
        });
        setWebhook(hook.url("/hook"));
        monitorWake().take();
    }
    void TearDown() override {
        setListenerError({});
        resetMonitorForTest();
        AlertTest::TearDown();
    }

    void setListener(const std::string& err) {
        std::lock_guard lock(listenerMu);
        listenerErr = err;
    }

    void pass() { monitorOnce(current()); }

    // The event ids raised so far, in order.
    std::vector<int> ids() {
        std::vector<int> out;
        for (const auto& e : recordedEvents()) out.push_back(e.id);
        return out;
    }
    // The webhook payloads received so far.
    std::vector<json::Table> posts() {
        std::vector<json::Table> out;
        for (const auto& r : hook.requests()) {
            auto body = json::parse(r.body);
            if (body) out.push_back(*body);
        }
        return out;
    }

    std::mutex listenerMu;
    std::string listenerErr;
};

// A problem that lasts 30 hours: an alert at first sight, one more 24 hours later at the
// first pass at or after that moment, and a recovery notice with its reason when it ends.
struct Lifecycle {
    const char* kind;
    int id;
    const char* title;
    std::function<void()> appear;
    std::function<void()> clear;
    const char* reason;
};

class ProblemLifecycleTest : public MonitorTest {
protected:
    void check(const Lifecycle& c) {
        signIn();
        pass();  // a quiet start
        ASSERT_TRUE(ids().empty());

        c.appear();
        Time first = current();
        pass();
        ASSERT_EQ(ids(), std::vector<int>{c.id});
        ASSERT_TRUE(hook.waitFor(1));
        json::Table alerted = posts().at(0);
        EXPECT_EQ(alerted["kind"], c.kind);
        EXPECT_EQ(alerted["title"], c.title);
        EXPECT_EQ(alerted["level"], "error");
        EXPECT_TRUE(startsWith(alerted["message"].get<std::string>(), "Ferrovane on " + platform::hostname() + ": "));
        EXPECT_TRUE(logHas("Alert: " + alerted["message"].get<std::string>()));

        setNow(first.add(1h));
        pass();
        setNow(first.add(24h - 1ns));
        pass();
        EXPECT_EQ(ids().size(), 1u) << "no repeat before 24 hours";

        setNow(first.add(24h + 30s));  // the first pass at or after the moment
        pass();
        EXPECT_EQ(ids(), (std::vector<int>{c.id, c.id}));
        setNow(first.add(25h));
        pass();
        EXPECT_EQ(ids().size(), 2u) << "the repeat restarts the 24 hours";

        c.clear();
        setNow(first.add(30h));
        pass();
        EXPECT_EQ(ids(), (std::vector<int>{c.id, c.id, 1}));
        auto ev = recordedEvents().back();
        EXPECT_EQ(ev.level, "info");
        EXPECT_EQ(ev.text, "Ferrovane on " + platform::hostname() + " is working again: " + c.reason + ".");
        json::Table recovered = posts().back();
        EXPECT_EQ(recovered["kind"], "working");
        EXPECT_EQ(recovered["title"], "working again");
        EXPECT_EQ(recovered["event_id"], 1);

        pass();
        EXPECT_EQ(ids().size(), 3u) << "one recovery notice only";
    }
};

TEST_F(ProblemLifecycleTest, Listen) {
    check({"listen", 40, "not receiving scans from copiers",
           [&] { setListener("port 25 is already in use on this PC"); }, [&] { setListener(""); },
           "it's receiving scans from copiers again"});
}

TEST_F(ProblemLifecycleTest, SignIn) {
    check({"signin", 10, "Microsoft 365 needs a new sign-in",
           [&] {
               store::updateConfig([&](store::Config& c) {
                   c.SignInError = "Someone changed the password.";
                   c.SignInErrorAt = current();
               });
           },
           [&] { store::updateConfig([](store::Config& c) { c.SignInError.clear(); }); },
           "Microsoft 365 accepted the sign-in"});
}

TEST_F(ProblemLifecycleTest, SendingRefused) {
    check({"sending", 10, "Microsoft 365 refuses to send the scans",
           [&] {
               store::updateConfig([&](store::Config& c) {
                   c.SendDenied = "give the account Send As on the mailbox.";
                   c.SendDeniedAt = current();
               });
           },
           [&] { store::updateConfig([](store::Config& c) { c.SendDenied.clear(); }); },
           "Microsoft 365 takes the scans again"});
}

TEST_F(ProblemLifecycleTest, Stuck) {
    check({"stuck", 30, "scans are waiting to send",
           [&] {
               ASSERT_FALSE(relay::enqueue(copierMessage, {"a@contoso.example"}));
               advance(16min);
           },
           [&] {
               for (const auto& f : fs::directory_iterator(relay::queueDir())) fs::remove(f.path());
           },
           "the waiting scans were sent"});
}

TEST_F(MonitorTest, ProblemThatComesAndGoesBetweenPassesIsNeverAlerted) {
    signIn();
    pass();
    setListener("port 25 is already in use on this PC");
    setListener("");
    advance(1min);
    pass();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(hook.requests().empty());
}

TEST_F(MonitorTest, FailedScansAtMostHourly) {
    signIn();
    // Two failures from before the start: the verdict shows them, the monitor doesn't alert.
    store::updateConfig([&](store::Config& c) {
        c.FailedTotal = 2;
        c.LastFailure = "the old failure";
        c.LastFailureAt = current().add(-1h);
    });
    pass();
    EXPECT_TRUE(ids().empty());

    auto fail = [&](const std::string& why) {
        store::updateConfig([&](store::Config& c) {
            c.FailedTotal++;
            c.LastFailure = why;
            c.LastFailureAt = current();
        });
    };
    advance(1min);
    Time firstAlert = current();
    fail("the first failure");
    pass();
    ASSERT_EQ(ids(), std::vector<int>{21});
    std::string pc = platform::hostname();
    auto ev = recordedEvents().back();
    EXPECT_EQ(ev.level, "error");
    EXPECT_EQ(ev.text, "1 scan on " + pc + " couldn't be delivered and Ferrovane stopped trying. The latest: the first "
                           "failure. They're kept in " + relay::failedDir() +
                           ". After fixing the cause, click Try failed scans again on the setup page.");
    ASSERT_TRUE(hook.waitFor(1));
    EXPECT_EQ(posts().back()["title"], "1 scan couldn't be delivered");

    advance(4min);
    fail("the second failure");
    pass();
    advance(5min);
    fail("the third failure");
    pass();
    setNow(firstAlert.add(1h - 1ns));
    pass();
    EXPECT_EQ(ids().size(), 1u);

    setNow(firstAlert.add(1h));
    pass();
    EXPECT_EQ(ids(), (std::vector<int>{21, 21}));
    EXPECT_EQ(posts().back()["title"], "2 scans couldn't be delivered");
    EXPECT_TRUE(startsWith(recordedEvents().back().text, "2 scans on " + pc + " couldn't be delivered"));
    EXPECT_NE(recordedEvents().back().text.find("The latest: the third failure."), std::string::npos);

    advance(2h);
    pass();
    EXPECT_EQ(ids().size(), 2u) << "nothing new, nothing raised";
}

TEST_F(MonitorTest, SetupAndAppProblemsNeverRaiseAlerts) {
    graph::setNoAppIDForTest();
    pass();
    advance(25h);
    pass();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(hook.requests().empty());
    graph::setAppIDForTest("00000000-test-app");
}

TEST_F(MonitorTest, SignInAlertIsNotEmailed) {
    signIn();
    store::updateConfig([&](store::Config& c) {
        c.AlertEmail = "it@contoso.example";
        c.SignInError = "Someone changed the password.";
        c.SignInErrorAt = current();
    });
    pass();
    EXPECT_EQ(ids(), std::vector<int>{10});
    EXPECT_EQ(ms.count(MsRoute::sendMail), 0u);

    alert a = problemAlert("signin", "error", "Microsoft 365 needs a new sign-in.", "OFFICE-PC");
    EXPECT_FALSE(a.mail);
    store::updateConfig([](store::Config& c) { c.SignInError.clear(); });
    EXPECT_EQ(raise(a).Email, "not possible: the Microsoft 365 sign-in is the problem");
}

TEST_F(MonitorTest, ProblemAlertByKind) {
    struct Case {
        const char* kind;
        uint32_t id;
        const char* title;
        bool mail;
    };
    const Case cases[] = {
        {"signin", 10, "Microsoft 365 needs a new sign-in", false},
        {"sending", 10, "Microsoft 365 refuses to send the scans", true},
        {"stuck", 30, "scans are waiting to send", true},
        {"listen", 40, "not receiving scans from copiers", true},
        {"other", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        alert a = problemAlert(c.kind, "warn", "Something is wrong.", "OFFICE-PC");
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.level, "error");
        EXPECT_EQ(a.eventID, c.id);
        EXPECT_EQ(a.title, c.title);
        EXPECT_EQ(a.mail, c.mail);
        EXPECT_EQ(a.message, "Ferrovane on OFFICE-PC: Something is wrong.");
    }
}

TEST_F(MonitorTest, RefreshesTheSignInOnceADay) {
    signIn();
    store::updateConfig([](store::Config& c) { c.LastRefresh = Time(); });
    pass();  // a zero LastRefresh counts as long ago
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
    EXPECT_EQ(store::getConfig().LastRefresh, current());

    advance(24h);
    pass();
    EXPECT_EQ(ms.count(MsRoute::token), 1u) << "exactly 24 hours is not more than 24 hours";
    advance(1ns);
    pass();
    EXPECT_EQ(ms.count(MsRoute::token), 2u);

    // Not while the sign-in is broken: that needs a person.
    store::updateConfig([](store::Config& c) { c.SignInError = "Someone changed the password."; });
    advance(25h);
    pass();
    EXPECT_EQ(ms.count(MsRoute::token), 2u);
}

TEST_F(MonitorTest, RunsUntilStoppedAndWakesOnKick) {
    std::atomic<int> passes{0};
    setListenerError([&] {
        passes++;
        return std::string();
    });
    StopSignal stop;
    std::thread task([stop] { monitor(stop); });
    EXPECT_TRUE(testing::eventually([&] { return passes >= 1; }));
    kickMonitor();
    EXPECT_TRUE(testing::eventually([&] { return passes >= 2; }));
    stop.close();
    task.join();
}

// Unattended: the certificate's end is warned of daily from 30 days before (by e-mail too,
// which still works then), a renewal Microsoft accepts ends the warning, a certificate Microsoft
// refuses is alerted without e-mail and tried again on every pass, so an admin's upload is
// noticed within the minute.
TEST_F(MonitorTest, TheUnattendedCertificateAsItEndsAndWhenMicrosoftRefusesIt) {
    ms.setClock([] { return Time::now().unixSeconds(); });
    ASSERT_FALSE(testing::setUpUnattended(ms));
    const Time end = graph::certificateInfo(store::getConfig().Certificate)->notAfter;
    pass();
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(ms.count(MsRoute::token), 1u) << "the first pass tries the certificate";

    setNow(end.add(-30 * 24h));
    pass();
    ASSERT_EQ(ids(), std::vector<int>{10});
    ASSERT_TRUE(hook.waitFor(1));
    EXPECT_EQ(posts().at(0)["kind"], "expiry");
    EXPECT_EQ(posts().at(0)["level"], "warn");
    EXPECT_EQ(posts().at(0)["title"], "the certificate for Microsoft 365 ends soon");
    EXPECT_EQ(recordedEvents().back().level, "warn");
    ASSERT_EQ(ms.sentMime().size(), 1u) << "e-mailed, as the mailbox";
    EXPECT_NE(ms.sentMime()[0].find("Subject: Ferrovane on " + platform::hostname() +
                                    ": the certificate for Microsoft 365 ends soon"),
              std::string::npos);
    setNow(end.add(-29 * 24h));
    pass();
    EXPECT_EQ(ids(), (std::vector<int>{10, 10})) << "daily";
    EXPECT_EQ(posts().back()["kind"], "expiry");

    // A new certificate, uploaded: the daily refresh signs in with it, and the warning ends.
    ASSERT_FALSE(graph::makeNewCertificate());
    ms.addCertificate(testing::unattendedAppID, graph::certificateDER(store::getConfig().NewCertificate));
    setNow(end.add(-28 * 24h + 1min));  // the daily refresh is due, the warning's repeat not yet
    pass();
    EXPECT_EQ(store::getConfig().NewCertificate, "");
    EXPECT_EQ(ids(), (std::vector<int>{10, 10, 1}));
    EXPECT_EQ(recordedEvents().back().text,
              "Ferrovane on " + platform::hostname() + " is working again: a certificate that doesn't end soon is in use.");

    // Removed from the app registration: alerted at once, not by e-mail, and tried every pass.
    ms.removeCertificate(testing::unattendedAppID, graph::certificateDER(store::getConfig().Certificate));
    setNow(end.add(-27 * 24h + 2min));
    pass();
    EXPECT_EQ(ids(), (std::vector<int>{10, 10, 1, 10}));
    EXPECT_EQ(posts().back()["kind"], "certificate");
    EXPECT_EQ(posts().back()["title"], "Microsoft 365 doesn't accept the certificate");
    EXPECT_EQ(ms.sentMime().size(), 3u) << "the warning, its repeat and the recovery; not the refusal";
    size_t tries = ms.count(MsRoute::token);
    advance(1min);
    pass();
    EXPECT_EQ(ms.count(MsRoute::token), tries + 1);
    EXPECT_EQ(ids().size(), 4u);
    ms.addCertificate(testing::unattendedAppID, graph::certificateDER(store::getConfig().Certificate));
    advance(1min);
    pass();
    EXPECT_EQ(ids(), (std::vector<int>{10, 10, 1, 10, 1}));
    EXPECT_EQ(recordedEvents().back().text,
              "Ferrovane on " + platform::hostname() + " is working again: Microsoft 365 accepted the certificate.");
}

// A warning that turns into an error (the certificate has ended) is alerted at once, not a day
// after the warning, and not by e-mail, which would need the very certificate.
TEST_F(MonitorTest, TheCertificatesEndIsAlertedTheMomentItComes) {
    ms.setClock([] { return Time::now().unixSeconds(); });
    ASSERT_FALSE(testing::setUpUnattended(ms));
    const Time end = graph::certificateInfo(store::getConfig().Certificate)->notAfter;
    setNow(end.add(-24h));
    pass();
    ASSERT_EQ(ids(), std::vector<int>{10});
    ASSERT_TRUE(hook.waitFor(1));
    EXPECT_EQ(posts().back()["level"], "warn");
    size_t mailed = ms.sentMime().size();

    setNow(end);
    pass();
    EXPECT_EQ(ids(), (std::vector<int>{10, 10}));
    ASSERT_TRUE(hook.waitFor(2));
    EXPECT_EQ(posts().back()["kind"], "expiry");
    EXPECT_EQ(posts().back()["level"], "error");
    EXPECT_EQ(posts().back()["title"], "the certificate for Microsoft 365 has ended");
    EXPECT_EQ(ms.sentMime().size(), mailed);
    // The next refresh finds Microsoft refusing it too; then nothing more until the day is over.
    advance(1h);
    pass();
    EXPECT_EQ(ids().size(), 3u);
    ASSERT_TRUE(hook.waitFor(3));
    EXPECT_EQ(posts().back()["kind"], "certificate");
    advance(1h);
    pass();
    EXPECT_EQ(ids().size(), 3u);
}

}  // namespace
}  // namespace ferrovane::health
