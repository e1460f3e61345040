#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/json.h"
#include "graph/certificate.h"
#include "health/health.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::health {
namespace {

using namespace std::chrono_literals;

// 2024-03-05 12:00:00 UTC; the zone is fixed so the `when` texts are known.
const Time now = Time::fromUnix(1709640000);
const int zoneHoursEast = 1;

struct Facts {
    int64_t count = 0;
    Time received;
    std::string lastErr;
    store::Config config;
    std::string listenerErr;
    bool appID = true;

    Health check() const { return checkHealth(now, count, received, lastErr, config, listenerErr, appID); }
};

Facts signedIn() {
    Facts f;
    f.config.Account = "scanner@contoso.example";
    return f;
}

std::vector<std::string> kinds(const Health& h) {
    std::vector<std::string> out;
    for (const auto& p : h.Problems) out.push_back(p.Kind);
    return out;
}

TEST(CheckHealthTest, RulesStatesAndOrder) {
    testing::LocalZone tz(zoneHoursEast);
    struct Case {
        const char* name;
        Facts facts;
        std::vector<std::string> kinds;
        const char* state;
        const char* summary;
    };
    auto with = [](Facts f, auto edit) {
        edit(f);
        return f;
    };
    const Case cases[] = {
        {"all well", signedIn(), {}, "ok", "Working"},
        {"nobody signed in", Facts{}, {"setup"}, "setup", "Setup isn't finished"},
        // Setup isn't finished while the app registration is to be set up; a build that names its
        // download site lost the app it was made for.
        {"no app id, nobody signed in", with(Facts{}, [](Facts& f) { f.appID = false; }), {"app", "setup"},
         *build::downloadURL ? "error" : "setup", *build::downloadURL ? "Not working" : "Setup isn't finished"},
        {"no account wins over a sign-in error",
         with(Facts{}, [](Facts& f) { f.config.SignInError = "The password changed."; }), {"setup"}, "setup",
         "Setup isn't finished"},
        {"sign-in error hides a stuck queue", with(signedIn(),
                                                   [](Facts& f) {
                                                       f.config.SignInError = "The password changed.";
                                                       f.config.SignInErrorAt = now.add(-2h);
                                                       f.count = 5;
                                                       f.received = now.add(-1h);
                                                   }),
         {"signin"}, "error", "Not working"},
        {"stuck", with(signedIn(),
                       [](Facts& f) {
                           f.count = 1;
                           f.received = now.add(-16min);
                       }),
         {"stuck"}, "error", "Not working"},
        // The scans wait for a permission, and the problem says which: not as stuck as well.
        {"sending refused hides a stuck queue", with(signedIn(),
                                                     [](Facts& f) {
                                                         f.config.SendDenied = "give the account Send As";
                                                         f.config.SendDeniedAt = now.add(-1h);
                                                         f.count = 3;
                                                         f.received = now.add(-1h);
                                                     }),
         {"sending"}, "error", "Not working"},
        {"sending refused, then signed out: sign in first",
         with(Facts{}, [](Facts& f) { f.config.SendDenied = "give the account Send As"; }), {"setup"}, "setup",
         "Setup isn't finished"},
        {"exactly 15 minutes is not stuck", with(signedIn(),
                                                 [](Facts& f) {
                                                     f.count = 1;
                                                     f.received = now.add(-15min);
                                                 }),
         {}, "ok", "Working"},
        {"one nanosecond past 15 minutes is stuck", with(signedIn(),
                                                          [](Facts& f) {
                                                              f.count = 1;
                                                              f.received = now.add(-15min - 1ns);
                                                          }),
         {"stuck"}, "error", "Not working"},
        {"waiting messages without a receive time", with(signedIn(), [](Facts& f) { f.count = 4; }), {}, "ok",
         "Working"},
        {"a receive time but an empty queue", with(signedIn(), [](Facts& f) { f.received = now.add(-1h); }), {},
         "ok", "Working"},
        {"failure 23 hours ago", with(signedIn(),
                                      [](Facts& f) {
                                          f.config.LastFailureAt = now.add(-23h);
                                          f.config.LastFailure = "Graph said no";
                                      }),
         {"failed"}, "warn", "Working, but needs a look"},
        {"failure exactly 24 hours ago", with(signedIn(),
                                              [](Facts& f) {
                                                  f.config.LastFailureAt = now.add(-24h);
                                                  f.config.LastFailure = "Graph said no";
                                              }),
         {}, "ok", "Working"},
        {"failure just under 24 hours ago", with(signedIn(),
                                                 [](Facts& f) {
                                                     f.config.LastFailureAt = now.add(-24h + 1ns);
                                                     f.config.LastFailure = "Graph said no";
                                                 }),
         {"failed"}, "warn", "Working, but needs a look"},
        {"listener error and a failure", with(signedIn(),
                                              [](Facts& f) {
                                                  f.listenerErr = "port 25 is already in use on this PC";
                                                  f.config.LastFailureAt = now.add(-1h);
                                              }),
         {"listen", "failed"}, "error", "Not working"},
        {"setup outranks warn", with(Facts{}, [](Facts& f) { f.config.LastFailureAt = now.add(-1h); }),
         {"setup", "failed"}, "setup", "Setup isn't finished"},
        {"everything at once", with(signedIn(),
                                    [](Facts& f) {
                                        f.appID = false;
                                        f.config.SignInError = "x";
                                        f.listenerErr = "y";
                                        f.config.LastFailureAt = now.add(-1h);
                                    }),
         {"app", "signin", "listen", "failed"}, "error", "Not working"},
        {"every rule that can hold together", with(signedIn(),
                                                    [](Facts& f) {
                                                        f.appID = false;
                                                        f.listenerErr = "y";
                                                        f.count = 2;
                                                        f.received = now.add(-1h);
                                                        f.config.LastFailureAt = now.add(-1h);
                                                    }),
         {"app", "listen", "stuck", "failed"}, "error", "Not working"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Health h = c.facts.check();
        EXPECT_EQ(kinds(h), c.kinds);
        EXPECT_EQ(h.State, c.state);
        EXPECT_EQ(h.Summary, c.summary);
    }
}

TEST(CheckHealthTest, Texts) {
    testing::LocalZone tz(zoneHoursEast);
    struct Case {
        const char* name;
        Facts facts;
        std::vector<Problem> problems;
    };
    Facts app;
    app.appID = false;
    app.config.Account = "a@b.example";
    Facts signin = signedIn();
    signin.config.SignInError = "Someone changed the password; sign in again on the setup page.";
    signin.config.SignInErrorAt = Time::fromUnix(1709618879);  // Mar 5 06:07:59 UTC
    Facts listen = signedIn();
    listen.listenerErr = "port 25 is already in use on this PC";
    Facts stuckOne = signedIn();
    stuckOne.count = 1;
    stuckOne.received = now.add(-16min);  // 11:44 UTC
    Facts stuckThree = stuckOne;
    stuckThree.count = 3;
    stuckThree.lastErr = "Microsoft 365 didn't answer";
    Facts failed = signedIn();
    failed.config.LastFailureAt = now.add(-23h);  // Mar 4 13:00 UTC
    failed.config.LastFailure = "the recipient doesn't exist";

    // A build that names its download site sends people there; any other leads to the setup page.
    const std::string download = build::downloadURL;
    const Problem noApp =
        download.empty()
            ? Problem{"app", "setup",
                      "Ferrovane has no Microsoft app registration yet, so it can't sign in. A Microsoft 365 admin "
                      "creates one once (the setup page shows how); then enter its two IDs under step 1 of the setup "
                      "page at http://localhost:2526."}
            : Problem{"app", "error",
                      "This copy of Ferrovane is missing its Microsoft app ID. Download it again from " + download + "."};
    const Case cases[] = {
        {"app", app, {noApp}},
        {"setup", Facts{}, {{"setup", "setup", "Not signed in to Microsoft 365 yet, so scans can't be sent."}}},
        {"signin", signin,
         {{"signin", "error",
           "Microsoft 365 needs a new sign-in (since Mar 5 07:07). Scans are kept and send after someone signs in "
           "again. Someone changed the password; sign in again on the setup page."}}},
        {"listen", listen,
         {{"listen", "error", "Not receiving scans from copiers: port 25 is already in use on this PC."}}},
        {"stuck, one, no error", stuckOne,
         {{"stuck", "error", "1 scan waiting to send since Mar 5 12:44. Ferrovane keeps trying."}}},
        {"stuck, three, with error", stuckThree,
         {{"stuck", "error",
           "3 scans waiting to send since Mar 5 12:44. Last error: Microsoft 365 didn't answer. Ferrovane keeps "
           "trying."}}},
        {"failed", failed,
         {{"failed", "warn",
           "A scan couldn't be delivered (Mar 4 14:00): the recipient doesn't exist. It's kept in the failed "
           "folder."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.facts.check().Problems, c.problems);
    }
}

TEST(CheckHealthTest, JSONKeepsKeyOrderAndWritesAnEmptyList) {
    Health ok = signedIn().check();
    EXPECT_EQ(json::write(healthRecord(ok)), R"({"state":"ok","summary":"Working","problems":[]})");

    Health h{"warn", "Working, but needs a look", {{"failed", "warn", "a <b> & c"}}};
    EXPECT_EQ(json::write(healthRecord(h)),
              R"({"state":"warn","summary":"Working, but needs a look","problems":[)"
              R"({"kind":"failed","level":"warn","text":"a \u003cb\u003e \u0026 c"}]})");
}

// Unattended: a refused certificate is a "certificate" problem, not a sign-in to renew, and
// the certificate in use warns from 30 days before it ends and is an error once it has.
TEST(CheckHealthTest, TheUnattendedCertificate) {
    testing::LocalZone tz(zoneHoursEast);
    testing::DataFolder data;
    // Made on 2024-03-05 12:00 UTC, so it ends on 2026-03-05 12:00 UTC.
    setClock([] { return now; });
    auto made = graph::makeAppCertificate("OFFICE-PC");
    auto renewal = graph::makeAppCertificate("OFFICE-PC");
    setClock(nullptr);
    ASSERT_TRUE(made && renewal);
    const Time end = Time::fromUnix(1772712000);
    Facts f = signedIn();
    f.config.Mode = "certificate";
    f.config.Mailbox = f.config.Account;
    f.config.Certificate = made->certificate;
    f.config.CertificateKey = made->key;
    auto at = [&](Time t, bool renewing = false) {
        store::Config c = f.config;
        if (renewing) c.NewCertificate = renewal->certificate;
        return checkHealth(t, 0, Time(), "", c, "", true).Problems;
    };
    const std::string plan = "The certificate Ferrovane signs in with ends on Mar 5 2026. Make a new one under step 1 of "
                             "the setup page and upload it to the app registration before then; the current one keeps "
                             "working until Microsoft has accepted the new one.";
    EXPECT_EQ(at(end.add(-30 * 24h - 1s)), std::vector<Problem>{});
    EXPECT_EQ(at(end.add(-30 * 24h)), (std::vector<Problem>{{"expiry", "warn", plan}}));
    EXPECT_EQ(at(end.add(-1ns)), (std::vector<Problem>{{"expiry", "warn", plan}}));
    EXPECT_EQ(at(end),
              (std::vector<Problem>{{"expiry", "error",
                                     "The certificate Ferrovane signs in with ended on Mar 5 2026, so Microsoft 365 no "
                                     "longer accepts it and scans wait in the queue. Make a new one under step 1 of "
                                     "the setup page and upload it to the app registration."}}));
    EXPECT_EQ(at(end.add(-24h), true),
              (std::vector<Problem>{{"expiry", "warn",
                                     "The certificate Ferrovane signs in with ends on Mar 5 2026 and Microsoft 365 "
                                     "hasn't accepted the new one yet. Upload the new certificate (under step 1 of the "
                                     "setup page) to the app registration before then."}}));
    EXPECT_EQ(at(end, true)[0].Text.rfind("The certificate Ferrovane signs in with ended on Mar 5 2026 and Microsoft "
                                          "365 hasn't accepted the new one yet, so scans wait in the queue.",
                                          0),
              0u);
    // Signed in as a mailbox, the certificate on this PC is no concern.
    f.config.Mode.clear();
    EXPECT_EQ(at(end), std::vector<Problem>{});
    f.config.Mode = "certificate";

    // Microsoft refuses the certificate: what to do, since when, and the waiting scans aren't "stuck" too.
    f.config.SignInError = "Microsoft 365 doesn't know this PC's certificate.";
    f.config.SignInErrorAt = now.add(-2h);
    f.count = 3;
    f.received = now.add(-1h);
    Health h = f.check();
    EXPECT_EQ(h.Problems, (std::vector<Problem>{{"certificate", "error",
                                                 "Microsoft 365 doesn't accept this PC's certificate sign-in (since "
                                                 "Mar 5 11:00), so scans wait in the queue. Microsoft 365 doesn't know "
                                                 "this PC's certificate."}}));
    EXPECT_EQ(h.State, "error");
}

}  // namespace
}  // namespace ferrovane::health
