// Ferrovane.exe's own install, update and removal of the Windows service under Wine (see
// service_fixture.h).
#include <unistd.h>

#include "support/unattended.h"
#include "wine/service_fixture.h"

namespace ferrovane::testing::wine {
namespace {

const std::string notRunning =
    "Ferrovane isn't running on this PC: its setup page didn't answer. Start the Ferrovane service, or reinstall.\n";

TEST_F(WineServiceTest, InstallRunsTheServiceUpdateKeepsTheRestAndUninstallRemovesIt) {
    // An RMM tool's first install, on a system whose firewall refuses the list of ranges.
    Finished first =
        ferrovane(fakeMsExe(), {"install", "--quiet", "--port", "2525", "--alert-email", "it@example.com"}, "ranges");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(first.out.substr(0, first.out.find('\n') + 1), "Ferrovane 0.2.1 installed and running on " + computer() + ".\r\n")
        << first.out;
    EXPECT_NE(first.out.find("port 2525, SSL/TLS off, no authentication.\r\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Alerts: Windows event log (source Ferrovane), email to it@example.com.\r\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("Warning"), std::string::npos) << first.out;
    EXPECT_EQ(netshCalls(), (std::vector<std::string>{deleteRule, addRule(privateRanges), addRule("localsubnet")}));

    EXPECT_EQ(readFile(installed()), readFile(fakeMsExe()));
    EXPECT_EQ(config().value("port", 0), 2525);
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
    EXPECT_EQ(state(), "RUNNING");
    std::string service = squeezed(tool({"reg", "query", serviceKey}).out);
    for (const std::string& row : {
             "ImagePath REG_SZ \"" + programFile + "\"",
             std::string("DisplayName REG_SZ Ferrovane"),
             std::string("Description REG_SZ Forwards scan-to-email from office copiers to Microsoft 365. Setup: "
                         "http://localhost:2526"),
             std::string("ObjectName REG_SZ NT SERVICE\\Ferrovane"),
             std::string("Start REG_DWORD 0x2"),  // automatic
             std::string("ErrorControl REG_DWORD 0x0"),
             std::string("Type REG_DWORD 0x10"),  // its own process
         }) {
        EXPECT_NE(service.find(row), std::string::npos) << row << "\n" << service;
    }
    std::string source = squeezed(tool({"reg", "query", sourceKey}).out);
    EXPECT_NE(source.find("CustomSource REG_DWORD 0x1"), std::string::npos) << source;
    EXPECT_NE(source.find("EventMessageFile REG_EXPAND_SZ %SystemRoot%\\System32\\EventCreate.exe"), std::string::npos)
        << source;
    EXPECT_NE(source.find("TypesSupported REG_DWORD 0x7"), std::string::npos) << source;

    // The service takes a scan on 2525 and sends it once a mailbox is signed in.
    ASSERT_TRUE(eventually([&] { return !statusDocument().is_null(); }, 30s)) << log();
    signIn();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sendScan(2525, "scan-one-5d1f").substr(0, 4), "250 ");
    EXPECT_TRUE(eventually([&] { return !delivered("scan-one-5d1f").empty(); }, 60s)) << log();
    Finished status = ferrovane(fakeMsExe(), {"status"});
    EXPECT_EQ(status.exitCode, 0) << status.out;
    EXPECT_EQ(status.out.rfind("Ferrovane 0.2.1 on " + computer() + ": ", 0), 0u) << status.out;

    // A scan Microsoft doesn't take yet waits in the queue across the update.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try later."));
    EXPECT_EQ(sendScan(2525, "scan-waits-0c3a").substr(0, 4), "250 ");
    ASSERT_TRUE(queuedHas("scan-waits-0c3a")) << log();

    // Run again with only a port, from a system where netsh fails for every rule: updated,
    // the port changed, alerts, sign-in and queue kept, the warning names the new port.
    Finished update = ferrovane(fakeMsExe(), {"install", "--quiet", "--port", "587"}, "all");
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_EQ(update.out.substr(0, update.out.find('\n') + 1), "Ferrovane 0.2.1 updated and running on " + computer() + ".\r\n");
    EXPECT_NE(update.out.find("Warning: couldn't add the Windows Firewall rule (netsh failed with exit code 1 (The "
                              "parameter is incorrect.)). Allow TCP port 587 in from the local network.\r\n"),
              std::string::npos)
        << update.out;
    EXPECT_NE(update.out.find("Sending as " + mailbox + "."), std::string::npos) << update.out;
    EXPECT_EQ(netshCalls(), (std::vector<std::string>{deleteRule, addRule(privateRanges), addRule("localsubnet")}));
    EXPECT_EQ(config().value("port", 0), 587);
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
    EXPECT_TRUE(queuedHas("scan-waits-0c3a")) << log();
    EXPECT_EQ(state(), "RUNNING");
    ASSERT_TRUE(eventually([&] { return statusDocument().value("account", "") == mailbox; }, 30s));
    EXPECT_EQ(sendScan(587, "scan-587-a2e9").substr(0, 4), "250 ");

    // Uninstall: the service, its event-log source and the rule go; the data stays.
    Finished removed = ferrovane(fakeMsExe(), {"uninstall", "--quiet"});
    EXPECT_EQ(removed.exitCode, 0) << removed.out;
    EXPECT_EQ(removed.out,
              crlf("Ferrovane has been removed. Your settings are kept in C:\\ProgramData\\Ferrovane in case you "
                   "reinstall.\n"));
    EXPECT_EQ(netshCalls(), std::vector<std::string>{deleteRule});
    EXPECT_EQ(state(), "");
    EXPECT_NE(tool({"reg", "query", sourceKey}).exitCode, 0);
    EXPECT_TRUE(queuedHas("scan-waits-0c3a"));
    EXPECT_TRUE(fs::exists(data() / "config.json"));

    // Again with --purge: the data folder goes too; the program file stays, as the text says.
    Finished purged = ferrovane(fakeMsExe(), {"uninstall", "--quiet", "--purge"});
    EXPECT_EQ(purged.exitCode, 0) << purged.out;
    EXPECT_EQ(purged.out,
              crlf("Ferrovane has been removed, with its settings, queue and log. The program file stays in "
                   "C:\\Program Files\\Ferrovane; delete that folder to finish. To cut off its Microsoft 365 "
                   "access as well, remove Ferrovane under Enterprise applications in the Entra admin center.\n"));
    EXPECT_EQ(netshCalls(), std::vector<std::string>{deleteRule});
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(fs::exists(installed()));
}

// The RMM line that sets a PC up completely, in Windows-style switches: the app registration and
// its tenant are saved as given (lower-cased), nothing else changes, the summary names them;
// given empty again, the build's app is back.
TEST_F(WineServiceTest, InstallWithTheAppRegistrationSetsItUp) {
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
    Finished first = ferrovane(fakeMsExe(), {"install", "/quiet", "/app-id", "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0",
                                             "/tenant", "Contoso.onmicrosoft.com"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("Microsoft 365: signs in through the organization's own app registration " + app +
                             " in the tenant contoso.onmicrosoft.com.\r\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("port 25, SSL/TLS off"), std::string::npos) << first.out;
    EXPECT_EQ(config().value("app_id", ""), app);
    EXPECT_EQ(config().value("tenant", ""), "contoso.onmicrosoft.com");
    EXPECT_EQ(config().value("port", 0), 25);
    EXPECT_FALSE(config().contains("alert_email"));
    EXPECT_FALSE(config().contains("webhook"));
    EXPECT_EQ(state(), "RUNNING");
    ASSERT_TRUE(eventually([&] { return statusDocument().value("app_source", "") == "own"; }, 30s)) << log();
    EXPECT_EQ(statusDocument().value("tenant", ""), "contoso.onmicrosoft.com");

    Finished bad = ferrovane(fakeMsExe(), {"install", "/quiet", "/tenant", "contoso"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out.rfind("--tenant: The directory (tenant) ID is a GUID of 36 characters", 0), 0u) << bad.out;
    EXPECT_EQ(config().value("tenant", ""), "contoso.onmicrosoft.com");

    Finished back = ferrovane(fakeMsExe(), {"install", "/quiet", "/app-id", "", "/tenant", ""});
    ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
    EXPECT_NE(back.out.find("Microsoft 365: signs in through the app registration built into this copy of "
                            "Ferrovane.\r\n"),
              std::string::npos)
        << back.out;
    EXPECT_FALSE(config().contains("app_id"));
    EXPECT_FALSE(config().contains("tenant"));
    ASSERT_TRUE(eventually([&] { return statusDocument().value("app_source", "") == "build"; }, 30s)) << log();
}

// The RMM line that has the scans sent as the office's shared mailbox: the address is saved as
// given and the running service's status names it; a bad one changes nothing; given empty,
// scans go out as the signed-in mailbox again.
TEST_F(WineServiceTest, InstallWithSendAsSavesTheAddress) {
    Finished first = ferrovane(fakeMsExe(), {"install", "/quiet", "/send-as", "Reception@Contoso.example"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(config().value("send_as", ""), "Reception@Contoso.example");
    EXPECT_EQ(state(), "RUNNING");
    ASSERT_TRUE(eventually([&] { return statusDocument().value("send_as", "") == "Reception@Contoso.example"; }, 30s))
        << log();

    Finished bad = ferrovane(fakeMsExe(), {"install", "/quiet", "/send-as", "reception"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out.rfind("--send-as: \"reception\" isn't an email address", 0), 0u) << bad.out;
    EXPECT_EQ(config().value("send_as", ""), "Reception@Contoso.example");

    Finished back = ferrovane(fakeMsExe(), {"install", "/quiet", "/send-as", ""});
    ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
    EXPECT_FALSE(config().contains("send_as"));
    ASSERT_TRUE(eventually([&] { return statusDocument().value("send_as", "x").empty(); }, 30s)) << log();
}

// The RMM line for unattended sending in Windows-style switches: the certificate made and written
// next to the settings (openssl reads it), the summary saying what an admin does, and once the
// certificate is uploaded the service signs in with it and sends a scan as the mailbox.
TEST_F(WineServiceTest, InstallForUnattendedSendingWithACertificate) {
    ms->registerApp(unattendedApp());
    Finished first = ferrovane(fakeMsExe(), {"install", "/quiet", "/app-id", unattendedAppID, "/tenant", unattendedDomain,
                                             "/mailbox", unattendedMailbox, "/certificate"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const fs::path cer = data() / "Ferrovane.cer";
    Finished parsed = runProgram({"/usr/bin/openssl", "x509", "-inform", "der", "-in", cer.string(), "-noout",
                                  "-subject", "-fingerprint", "-sha1"});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.out << parsed.err;
    EXPECT_NE(parsed.out.find("CN = Ferrovane on "), std::string::npos) << parsed.out;
    std::string sha1 = parsed.out.substr(parsed.out.find("Fingerprint=") + 12, 59);
    std::erase(sha1, ':');
    EXPECT_NE(first.out.find("Sends as " + unattendedMailbox + " unattended, signing in with this PC's certificate.\r\n"
                             "Certificate to upload: C:\\ProgramData\\Ferrovane\\Ferrovane.cer (thumbprint " + sha1),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("  1. Upload that file to the app registration " + unattendedAppID), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("\"Ferrovane.exe status\" shows whether Microsoft accepts the certificate."),
              std::string::npos)
        << first.out;
    EXPECT_EQ(config().value("mode", ""), "certificate");
    EXPECT_EQ(config().value("mailbox", ""), unattendedMailbox);
    EXPECT_EQ(state(), "RUNNING");

    // Not uploaded yet: the service says so; uploaded, a scan goes out as the mailbox.
    ASSERT_TRUE(eventually([&] { return !statusDocument().value("sign_in_error", "").empty(); }, 60s)) << log();
    ms->addCertificate(unattendedAppID, readFile(cer));
    EXPECT_EQ(sendScan(25, "scan-unattended-9b2e").substr(0, 4), "250 ");
    EXPECT_TRUE(eventually([&] { return !delivered("scan-unattended-9b2e").empty(); }, 90s)) << log();
    EXPECT_EQ(ms->requests(MsRoute::sendMail).back().mailbox, unattendedMailbox);
    Finished status = ferrovane(fakeMsExe(), {"status"});
    EXPECT_EQ(status.exitCode, 0) << status.out;
    EXPECT_NE(status.out.find("  Signs in with         this PC's certificate, unattended, ends "), std::string::npos)
        << status.out;
}

TEST_F(WineServiceTest, StopWithAScanInFlightLosesNothingAndStartSendsTheQueue) {
    Finished installed = ferrovane(fakeMsExe(), {"install", "--quiet"});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    ASSERT_TRUE(eventually([&] { return !statusDocument().is_null(); }, 30s)) << log();
    signIn();
    ASSERT_FALSE(HasFatalFailure());

    // One scan acknowledged while Microsoft is away, one half way in when the stop comes.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try later."));
    ASSERT_EQ(sendScan(25, "scan-kept-7e21").substr(0, 4), "250 ");
    SmtpClient inFlight("127.0.0.1", 25);
    ASSERT_TRUE(inFlight.ok()) << inFlight.error();
    inFlight.reply();
    inFlight.send("EHLO copier\r\nMAIL FROM:<copier@office.example>\r\nRCPT TO:<boss@contoso.example>\r\nDATA\r\n");
    for (int i = 0; i < 4; i++) inFlight.reply();
    inFlight.send("Subject: Half\r\n\r\nscan-half-93b0\r\n");

    tool({"sc", "stop", "Ferrovane"});
    EXPECT_TRUE(eventually([&] { return state() == "STOPPED"; }, 10s)) << state();
    // The copier either had its scan taken (then it is kept) or was told to try again.
    inFlight.send(".\r\n");
    std::string answer = inFlight.reply(10s);
    EXPECT_NE(answer.substr(0, 4), "354 ");
    if (answer.substr(0, 4) == "250 ") {
        EXPECT_TRUE(queuedHas("scan-half-93b0")) << answer;
    }
    EXPECT_TRUE(queuedHas("scan-kept-7e21")) << log();
    EXPECT_TRUE(delivered("scan-kept-7e21").empty());
    EXPECT_GE(logCount("Ferrovane stopped"), 1u) << log();  // run ended before the process did

    // Stopped: status says so with exit code 3, as on Linux.
    Finished status = ferrovane(fakeMsExe(), {"status"});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_EQ(status.out, crlf(notRunning));

    // Started again with Microsoft back: the queue goes out.
    ms->restoreDefault(MsRoute::sendMail);
    tool({"sc", "start", "Ferrovane"});
    EXPECT_TRUE(eventually([&] { return !delivered("scan-kept-7e21").empty(); }, 60s)) << log();
    EXPECT_TRUE(eventually([&] { return !queuedHas("scan-kept-7e21"); }, 30s)) << log();
}

// An update while the installed service won't stop (it hangs, or Windows won't let it stop):
// nothing is replaced or written, and the install says so instead of reporting an update while
// the old program runs on.
TEST_F(WineServiceTest, AnUpdateWhoseServiceDoesNotStopChangesNothingAndSaysSo) {
    const fs::path holdOn = scratch.path() / "hold-on";
    writeFile(holdOn, "");
    const std::string stubborn = windowsPath(windowsProgram("tests/wine/stubborn-service.exe"));
    ASSERT_EQ(tool({"sc", "create", "Ferrovane", "binpath=", stubborn + " " + windowsPath(holdOn)}).exitCode, 0);
    tool({"sc", "start", "Ferrovane"});
    ASSERT_TRUE(eventually([&] { return state() == "RUNNING"; }, 20s)) << state();

    Finished update = ferrovane(fakeMsExe(), {"install", "--quiet", "--port", "587"});
    EXPECT_EQ(update.exitCode, 1) << update.out << update.err;
    // The system's words for the refusal in between.
    EXPECT_EQ(update.out.rfind("couldn't update Ferrovane: its service didn't stop (it refused to stop: ", 0), 0u)
        << update.out;
    const std::string end = "), so it still runs the old version with the old settings. Stop it in Services (or "
                            "restart the PC) and run the install again.\r\n";
    EXPECT_TRUE(update.out.size() > end.size() &&
                update.out.compare(update.out.size() - end.size(), end.size(), end) == 0)
        << update.out;
    EXPECT_EQ(state(), "RUNNING");
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(data() / "config.json"));
    EXPECT_TRUE(netshCalls().empty());

    fs::remove(holdOn);  // it may stop now, and goes with the case
}

// The data folder deleted while the service was stopped and made again by another local user
// (anyone may make folders in ProgramData), with settings of theirs: the service refuses it at
// start, uses nothing of it and says why in the event log (Wine writes an error record to its
// debug output, which goes where the services' standard error goes).
TEST_F(WineServiceTest, AServiceStartedOnADataFolderSomeoneElseMadeRefusesIt) {
    Finished installed = ferrovane(fakeMsExe(), {"install", "--quiet"});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    ASSERT_TRUE(eventually([&] { return !statusDocument().is_null(); }, 30s)) << log();
    tool({"sc", "stop", "Ferrovane"});
    ASSERT_TRUE(eventually([&] { return state() == "STOPPED"; }, 20s)) << state();

    fs::remove_all(data());
    fs::create_directory(data());
    const std::string theirs = R"({"port": 2525, "webhook": "http://127.0.0.1:9/theirs"})";
    writeFile(data() / "config.json", theirs);
    for (const fs::path& p : {data(), data() / "config.json"}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;

    tool({"sc", "start", "Ferrovane"});
    EXPECT_TRUE(eventually([&] { return state() == "STOPPED"; }, 20s)) << state();
    EXPECT_TRUE(statusDocument().is_null());
    EXPECT_EQ(readFile(data() / "config.json"), theirs);
    EXPECT_FALSE(fs::exists(data() / "log.txt"));
    EXPECT_FALSE(fs::exists(data() / "queue"));
    const std::string refused = "Ferrovane didn't start: C:\\\\ProgramData\\\\Ferrovane belongs to ";
    EXPECT_NE(readFile(scratch.path() / "wine.err").find(refused), std::string::npos)
        << readFile(scratch.path() / "wine.err");
}

// Without administrator rights: --quiet (an RMM tool run as a user) gets the error that says
// how to get them and changes nothing; otherwise the same arguments go to "runas" and the
// elevated copy's exit code is ours ("install" when there were none).
TEST_F(WineServiceTest, WithoutRightsQuietRefusesAndOtherwiseRunsAsAdministrator) {
    const fs::path exe = windowsProgram("tests/wine/Ferrovane-unelevated.exe");
    const fs::path runasLog = scratch.path() / "runas.log";
    struct Case {
        std::vector<std::string> args;
        std::string elevatedExit;
        int exitCode;
        std::string out;
        std::string runas;  // the parameter text given to "runas", or "" when there is none
    };
    const std::vector<Case> cases = {
        {{"install", "--quiet", "--port", "2525"}, "0", 1,
         "Ferrovane needs administrator rights to install. Run it as administrator or as SYSTEM\n", ""},
        {{"uninstall", "/quiet"}, "0", 1,
         "Ferrovane needs administrator rights to uninstall. Run it as administrator or as SYSTEM\n", ""},
        {{"install", "--port", "587", "--alert-email", "it@example.com"}, "3", 3, "",
         "install --port 587 --alert-email it@example.com"},
        {{}, "0", 0, "", "install"},
        {{"uninstall", "--purge"}, "declined", 1, "Ferrovane needs administrator permission to install\n",
         "uninstall --purge"},
    };
    for (const auto& c : cases) {
        std::string name = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        SCOPED_TRACE(name);
        std::error_code ec;
        fs::remove(runasLog, ec);
        Finished r = ferrovane(exe, c.args, "", {{"FERROVANE_TEST_RUNAS_EXIT", c.elevatedExit}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(r.out, crlf(c.out));
        std::string recorded = readFile(runasLog);
        if (c.runas.empty()) {
            EXPECT_EQ(recorded, "");
        } else {
            EXPECT_EQ(recorded.substr(recorded.find('\t') + 1), c.runas + "\n");
            EXPECT_NE(recorded.find("Ferrovane-unelevated.exe\t"), std::string::npos) << recorded;
        }
    }
    EXPECT_EQ(state(), "");
    EXPECT_TRUE(netshCalls().empty());
    EXPECT_FALSE(fs::exists(installed()));
}

}  // namespace
}  // namespace ferrovane::testing::wine
