// The setup page in a real browser. Each case starts the test build and the fake Microsoft in
// this private network namespace and hands one group of related cases to
// browser/setup_page.py, which drives one headless Chromium session through them. The script
// steers the fake with POSTs to "/control/..." on the fake's own port, answered here.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "common/base64.h"
#include "setup_server_fixture.h"
#include "support/unattended.h"

namespace ferrovane::testing {
namespace {

class SetupPageTest : public SetupServerTest {
protected:
    void SetUp() override {
        SetupServerTest::SetUp();
        ms->handle(MsRoute::other, [this](const MsRequest& r) { return control(r); });
        // A computer name of its own (this case is its own process), for the copier table and
        // the screenshots.
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
        ASSERT_EQ(sethostname("OFFICE-PC", 9), 0);
    }

    MsReply control(const MsRequest& r) {
        if (r.method != "POST") return MsReply::text(405, "control requests are POSTs\n");
        const std::string what = r.path;
        if (what == "/control/refuse-sign-in") {
            // The next visit of the sign-in page comes back with the user's refusal.
            ms->handle(MsRoute::authorize, [this](const MsRequest& visit) {
                ms->restoreDefault(MsRoute::authorize);
                return FakeMicrosoft::redirectBack(
                    visit, {{"error", "access_denied"},
                            {"error_description", "AADSTS65004: User declined to consent to access the app."}});
            });
        } else if (what == "/control/hold-device-sign-ins") {
            ms->holdDeviceSignIns(true);
        } else if (what == "/control/approve-device-sign-ins") {
            ms->holdDeviceSignIns(false);
        } else if (what == "/control/grant") {
            ms->setGrantedScope(r.body);
        } else if (what == "/control/refuse-mail") {
            ms->reply(MsRoute::sendMail, MsReply::graphError(403, "ErrorAccessDenied", "Access is denied."));
        } else if (what == "/control/accept-mail") {
            ms->restoreDefault(MsRoute::sendMail);
        } else if (what == "/control/upload-certificate") {
            // As an admin uploads the certificate the service made (it is in the settings it saved).
            auto saved = nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false);
            ms->addCertificate(unattendedAppID, decodeBase64(saved.value("certificate", "")));
        } else {
            return MsReply::text(404, "no such control: " + what + "\n");
        }
        return MsReply::text(200, "ok\n");
    }

    // Runs one group of browser cases; its output tells what failed.
    void browse(const std::string& group) {
        const char* shots = std::getenv("FERROVANE_SCREENSHOTS");
        // Chromium leaves folders of its own in the temporary folder; these go with the test's.
        fs::path browserTemp = folder.root() / "browser";
        fs::create_directories(browserTemp);
        Finished run = runProgram({pythonPath, FERROVANE_PAGE_SCRIPT, group},
                                  {{"FERROVANE_DATA", data().string()},
                                   {"TMPDIR", browserTemp.string()},
                                   {"FERROVANE_AXE", FERROVANE_AXE},
                                   {"FERROVANE_APP_SCRIPT", FERROVANE_APP_SCRIPT},
                                   {"FERROVANE_SCREENSHOTS", shots ? shots : FERROVANE_SCREENSHOT_DIR}},
                                  "", 280s);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err << "\nservice log:\n" << log();
    }
};

// The cover while the status can't be read, the copier addresses, the signed-out page, and
// the browser sign-in through the fake's sign-in page, refused and then granted.
TEST_F(SetupPageTest, StartUpAndBrowserSignIn) {
    start();
    browse("start-up");
}

// The code sign-in from another device, and the scan-size card while a code is waiting.
TEST_F(SetupPageTest, DeviceCodeSignIn) {
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    start();
    browse("device-code");
}

// Port, TLS, scans over 3 MB, alerts, tests, retry and sign-out, each by clicking.
TEST_F(SetupPageTest, EveryActionByClicking) {
    signIn();
    start();
    browse("actions");
}

// The same actions with the keyboard alone.
TEST_F(SetupPageTest, EveryActionByKeyboard) {
    start();
    browse("keyboard");
}

// A copy with no app ID of its own: the organization's registration set on the page, by
// keyboard, and a sign-in through it.
TEST_F(SetupPageTest, OwnAppRegistrationOnTheFirstRun) {
    ms->registerApp({"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6",
                     {"contoso.onmicrosoft.com"}});
    start({{"FERROVANE_TEST_BUILD_APP_ID", ""}});
    browse("app-registration");
}

// Scans sent as the office's shared mailbox: set, allowed by a sign-in, tested and cleared.
TEST_F(SetupPageTest, SendAsTheSharedMailbox) {
    signIn();
    ms->setMailboxRights("reception@contoso.example", {true, true});
    start();
    browse("send-as");
}

// Unattended sending with a certificate, chosen and set up on card 1.
TEST_F(SetupPageTest, UnattendedWithACertificate) {
    ms->registerApp(unattendedApp());
    store::updateConfig([](store::Config& c) {
        c.AppID = unattendedAppID;
        c.Tenant = unattendedDomain;
    });
    start();
    browse("unattended");
}

}  // namespace
}  // namespace ferrovane::testing
