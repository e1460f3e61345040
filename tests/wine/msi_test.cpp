// Ferrovane's Windows Installer package under Wine's msiexec, the way Intune, Group Policy and
// RMM tools deploy it: msiexec /i with properties, silent, as the administrator (Wine runs
// everything elevated), then an update, a repair and msiexec /x (see service_fixture.h for
// the stand-ins). The packages are made by scripts/package-windows from the test build's
// Ferrovane-fakems.exe, which talks to the fake Microsoft; the newer one is the same program
// with a higher ProductVersion.
//
// Where Wine's installer differs from Windows':
// - Its msiexec drops a quote doubled inside a quoted value (PROP="a ""b"""), so values with
//   quotes are tried as an administrator's edited package or transform carries them: in the
//   package's Property table.
// - Its RemoveExistingProducts removes the old version without UPGRADINGPRODUCTCODE, so the
//   old package's removal runs Ferrovane's uninstall during an update and the new one creates
//   the service again; Windows keeps it. The data folder stays either way.
// - It logs every property, MsiHiddenProperties and hidden targets notwithstanding.
#include "support/unattended.h"
#include "wine/service_fixture.h"

namespace ferrovane::testing::wine {
namespace {

const std::string uninstallKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Where Wine's installer counts the products that use the program's component (Ferrovane.wxs:
// the component Program, its GUID in the installer's squashed form).
const std::string componentKey =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components\\"
    "005BCEED7E2730940829E22CC7537B54";
const std::string removed =
    "Ferrovane: Ferrovane has been removed. Your settings are kept in C:\\ProgramData\\Ferrovane in case you "
    "reinstall.";
// msiexec's exit code for a failed installation (1603) as Linux sees it, in 8 bits.
const int failedInstall = 1603 & 0xff;

class WineMsiTest : public WineServiceTest {
protected:
    void SetUp() override {
        WineServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        requireBuilt({"packaging/FerrovaneActions.dll", "tests/wine/run-line.exe"});
        if (HasFatalFailure()) return;
        removeProducts();  // left by a case that failed half way
    }
    void TearDown() override {
        if (!IsSkipped() && HasFailure()) {
            for (const auto& [name, text] : logs) std::fprintf(stderr, "%s:\n%s\n", name.c_str(), text.c_str());
        }
        WineServiceTest::TearDown();
    }

    // The package of the test build's program at `version`, made once per case and version;
    // `properties` go into its Property table, as an edited package or a transform has them.
    fs::path package(const std::string& version, const std::map<std::string, std::string>& properties = {}) {
        fs::path out = scratch.path() / ("package-" + version + "-" + std::to_string(packages++));
        Finished made = runProgram({FERROVANE_PACKAGE_WINDOWS_SCRIPT, "--build", windowsProgram("").string(), "--exe",
                                    fakeMsExe().string(), "--version", version, "--out", out.string()},
                                   {}, "", 120s);
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        fs::path msi = out / ("Ferrovane-" + version + "-x64.msi");
        for (const auto& [name, value] : properties) {
            Finished set = runProgram({"/usr/bin/msibuild", msi.string(), "-q",
                                       "INSERT INTO `Property` (`Property`, `Value`) VALUES ('" + name + "', '" +
                                           value + "')"});
            EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
        }
        return msi;
    }
    std::string productCode(const fs::path& msi) const {
        std::string code = readFile(msi.string() + ".productcode");
        return code.substr(0, code.find('\n'));
    }

    // The package as msiexec's command line names it.
    static std::string at(const fs::path& msi) { return "\"" + windowsPath(msi) + "\""; }

    // msiexec, silent, with the rest of the command line as an administrator types it
    // ("/i PACKAGE PROPERTY=VALUE", "/x PRODUCTCODE"); its verbose log is kept under `name`.
    Finished msiexec(const std::string& name, const std::string& arguments) {
        fs::path logFile = scratch.path() / (name + ".log");
        std::string line = "msiexec /qn /l*v \"" + windowsPath(logFile) + "\" " + arguments;
        Finished ran = runProgram(wineCommand(windowsProgram("tests/wine/run-line.exe"), {line}), env(), "", 180s);
        logs[name] = readFile(logFile);
        return ran;
    }
    bool logHas(const std::string& name, const std::string& text) { return logs[name].find(text) != std::string::npos; }

    // Every Ferrovane package installed in the prefix, removed. Wine's installer may keep a
    // product that is gone counted as a user of the program's component (seen after cases that
    // failed half way), and a removal then keeps the file for it: that count goes too.
    void removeProducts() {
        std::string entries = tool({"reg", "query", uninstallKey.substr(0, uninstallKey.size() - 1)}).out;
        for (size_t at = entries.find(uninstallKey.substr(4)); at != std::string::npos;
             at = entries.find(uninstallKey.substr(4), at + 1)) {
            std::string code = entries.substr(at + uninstallKey.size() - 4, 38);
            if (registration(code).find("DisplayName REG_SZ Ferrovane ") != std::string::npos) {
                msiexec("leftover", "/x " + code);
            }
        }
        tool({"reg", "delete", componentKey, "/f"});
    }

    // The product's entry in Settings, Apps, as `reg query` rows ("" when there is none).
    std::string registration(const std::string& code) {
        Finished entry = tool({"reg", "query", uninstallKey + code});
        return entry.exitCode == 0 ? squeezed(entry.out) : "";
    }

    std::map<std::string, std::string> logs;
    int packages = 0;
};

TEST_F(WineMsiTest, InstallWithPropertiesRunsTheServiceAndRegistersTheProduct) {
    fs::path msi = package("0.2.1");
    Finished r = msiexec("install", "/i " + at(msi) +
                                        " PORT=2525 ALERTEMAIL=it@example.com APPID=6F1C2B9E-0D4A-4E8B-9F7A-2C3D4E5F6A7B"
                                        " TENANT=contoso.onmicrosoft.com");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // Ferrovane's own install ran, its words in the log, as SYSTEM from the program folder.
    EXPECT_TRUE(logHas("install", "Running Ferrovane.exe install.\n"));
    EXPECT_TRUE(logHas("install", "Ferrovane: Ferrovane 0.2.1 installed and running on " + computer() + ".\n"));
    EXPECT_TRUE(logHas("install", "Ferrovane: Copiers send to: "));
    EXPECT_TRUE(logHas("install", "Ferrovane.exe install ended with exit code 0.\n"));
    EXPECT_EQ(readFile(installed()), readFile(fakeMsExe()));
    EXPECT_EQ(state(), "RUNNING");
    EXPECT_NE(squeezed(tool({"reg", "query", serviceKey}).out).find("ImagePath REG_SZ \"" + programFile + "\""),
              std::string::npos);
    EXPECT_EQ(config().value("port", 0), 2525);
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
    EXPECT_EQ(config().value("app_id", ""), "6f1c2b9e-0d4a-4e8b-9f7a-2c3d4e5f6a7b");
    EXPECT_EQ(config().value("tenant", ""), "contoso.onmicrosoft.com");
    EXPECT_EQ(netshCalls(), (std::vector<std::string>{deleteRule, addRule(privateRanges)}));

    std::string entry = registration(productCode(msi));
    for (const char* row : {"DisplayName REG_SZ Ferrovane", "DisplayVersion REG_SZ 0.2.1",
                                   "Publisher REG_SZ Ferrovane", "HelpLink REG_SZ http://localhost:2526",
                                   "InstallLocation REG_SZ C:\\Program Files\\Ferrovane\\", "NoModify REG_DWORD 0x1"}) {
        EXPECT_NE(entry.find(row), std::string::npos) << row << "\n" << entry;
    }

    // A copier's scan on 2525 reaches Microsoft once the mailbox is signed in.
    ASSERT_TRUE(eventually([&] { return !statusDocument().is_null(); }, 30s)) << log();
    signIn();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sendScan(2525, "scan-msi-41c7").substr(0, 4), "250 ");
    EXPECT_TRUE(eventually([&] { return !delivered("scan-msi-41c7").empty(); }, 60s)) << log();
}

TEST_F(WineMsiTest, ANewerPackageUpdatesInPlaceAndTheSameOneAgainRepairs) {
    fs::path first = package("0.2.1");
    ASSERT_EQ(msiexec("install", "/i " + at(first) + " PORT=2525 ALERTEMAIL=it@example.com").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !statusDocument().is_null(); }, 30s)) << log();
    signIn();
    ASSERT_FALSE(HasFatalFailure());
    // A scan Microsoft doesn't take yet waits in the queue across the update.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try later."));
    ASSERT_EQ(sendScan(2525, "scan-waits-8d2e").substr(0, 4), "250 ");
    ASSERT_TRUE(queuedHas("scan-waits-8d2e")) << log();

    // The newer package, without properties: the old version is replaced, the settings, the
    // sign-in and the queue stay, and the scan goes out once Microsoft takes it.
    fs::path newer = package("0.2.2");
    Finished update = msiexec("update", "/i " + at(newer));
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_TRUE(logHas("update", "Ferrovane.exe install ended with exit code 0.\n"));
    EXPECT_EQ(registration(productCode(first)), "");
    EXPECT_NE(registration(productCode(newer)).find("DisplayVersion REG_SZ 0.2.2"), std::string::npos);
    EXPECT_EQ(state(), "RUNNING");
    EXPECT_EQ(config().value("port", 0), 2525);
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
    EXPECT_TRUE(queuedHas("scan-waits-8d2e"));
    ASSERT_TRUE(eventually([&] { return statusDocument().value("account", "") == mailbox; }, 30s)) << log();
    // Microsoft back, the next scan wakes the updated service's sender, which sends both.
    ms->restoreDefault(MsRoute::sendMail);
    EXPECT_EQ(sendScan(2525, "scan-after-5b90").substr(0, 4), "250 ");
    EXPECT_TRUE(eventually([&] { return !delivered("scan-waits-8d2e").empty(); }, 60s)) << log();
    EXPECT_TRUE(eventually([&] { return !delivered("scan-after-5b90").empty(); }, 60s)) << log();

    // The same package again, as a deployment tool retries it: a repair that runs the install
    // again, with the properties given this time.
    Finished repair = msiexec("repair", "/i " + at(newer) + " PORT=587 SENDAS=Reception@Contoso.example");
    ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    EXPECT_TRUE(logHas("repair", "Ferrovane: Ferrovane 0.2.1 updated and running on " + computer() + ".\n"));
    EXPECT_EQ(config().value("port", 0), 587);
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
    EXPECT_EQ(config().value("send_as", ""), "Reception@Contoso.example");
    EXPECT_EQ(state(), "RUNNING");

    // The older package now: refused, and the newer stays.
    // (Wine's log leaves out the launch condition's message that Windows writes.)
    Finished older = msiexec("older", "/i " + at(first));
    EXPECT_EQ(older.exitCode, failedInstall);
    EXPECT_FALSE(logHas("older", "Running Ferrovane.exe"));
    EXPECT_NE(registration(productCode(newer)).find("DisplayVersion REG_SZ 0.2.2"), std::string::npos);
    EXPECT_EQ(state(), "RUNNING");
}

TEST_F(WineMsiTest, RemovalRunsTheUninstallAndKeepsTheData) {
    fs::path msi = package("0.2.1");
    ASSERT_EQ(msiexec("install", "/i " + at(msi) + " ALERTEMAIL=it@example.com").exitCode, 0);
    ASSERT_EQ(state(), "RUNNING");
    netshCalls();

    // By product code, as a detection rule names it.
    Finished r = msiexec("remove", "/x " + productCode(msi));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(logHas("remove", "Running Ferrovane.exe uninstall.\n" + removed + "\n"));
    EXPECT_EQ(state(), "");
    EXPECT_EQ(netshCalls(), std::vector<std::string>{deleteRule});
    EXPECT_NE(tool({"reg", "query", sourceKey}).exitCode, 0);
    EXPECT_FALSE(fs::exists(installed().parent_path())) << runProgram({"/bin/ls", "-la", installed().parent_path().string()}).out;
    EXPECT_EQ(registration(productCode(msi)), "");
    EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
}

// Whatever a property holds reaches Ferrovane as the one argument of its option: a value that
// could pass for another option or a command (--purge, /purge, & and %, quotes and the
// backslashes before them) is the option's text, refused as such or kept as such.
TEST_F(WineMsiTest, APropertyValueIsOneArgumentWhateverItHolds) {
    // Settings that another option or a purge would change: kept in the data folder by removal.
    fs::path plain = package("0.2.1");
    ASSERT_EQ(msiexec("first", "/i " + at(plain) + " ALERTEMAIL=it@example.com").exitCode, 0);
    ASSERT_EQ(msiexec("first-removed", "/x " + at(plain)).exitCode, 0);

    struct Case {
        std::string name;
        std::string commandLine;                       // properties on msiexec's command line
        std::map<std::string, std::string> inPackage;  // or in the package's Property table
        std::string webhook;                           // kept as the webhook, or "" when refused
        std::string refusal;                           // Ferrovane's words in the log when refused
    };
    const std::string typedHook = "https://hooks.example/in?a=1&b=%TEMP%&c=\\&d=--purge&e=/purge";
    const std::string quotedHook = "https://hooks.example/in?a=\"1\"&b=\\\"&c=\\\\\"--purge\"&d=/purge&e=%PATH%\\";
    const std::vector<Case> cases = {
        {"typed-webhook", "WEBHOOK=\"" + typedHook + "\"", {}, typedHook, ""},
        {"typed-port", "PORT=\"2525 --purge /purge & %TEMP%\"", {}, "",
         "invalid value \"2525 --purge /purge & %TEMP%\" for flag -port: parse error"},
        {"quoted-webhook", "", {{"WEBHOOK", quotedHook}}, quotedHook, ""},
        {"quoted-port", "", {{"PORT", "2525\" --purge \"/purge \\\" & %TEMP%"}}, "",
         "invalid value \"2525\\\" --purge \\\"/purge \\\\\\\" & %TEMP%\" for flag -port: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path msi = c.inPackage.empty() ? plain : package("0.2.1", c.inPackage);
        Finished r = msiexec(c.name, "/i " + at(msi) + " " + c.commandLine);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(config().value("webhook", ""), c.webhook);
            EXPECT_EQ(state(), "RUNNING");
        } else {
            EXPECT_EQ(r.exitCode, failedInstall);
            EXPECT_TRUE(logHas(c.name, "Ferrovane.exe install failed with exit code 1: " + c.refusal));
            EXPECT_EQ(state(), "");
            EXPECT_FALSE(fs::exists(installed()));
        }
        // Nothing else: the data folder and its other settings are as they were.
        EXPECT_EQ(config().value("alert_email", ""), "it@example.com");
        EXPECT_EQ(config().value("port", 0), 25);
        if (state() != "") {
            EXPECT_EQ(msiexec(c.name + "-removed", "/x " + at(msi)).exitCode, 0);
        }
    }
}

// A data folder someone else made (any local user may create one in ProgramData) is refused
// by Ferrovane's install, and the package fails with its reason in the log; nothing stays.
// The package sets a PC up for unattended sending with its properties alone, as an RMM tool
// does for fifty offices: the certificate is made and written beside the settings (openssl
// reads it), and its path and what an admin still does reach the log. A mailbox without
// CERTIFICATE is refused before anything changes.
TEST_F(WineMsiTest, PropertiesSetUpUnattendedSendingWithACertificate) {
    fs::path msi = package("0.2.1");
    Finished half = msiexec("mailbox-alone", "/i " + at(msi) + " APPID=" + unattendedAppID + " TENANT=" +
                                                 unattendedDomain + " MAILBOX=" + unattendedMailbox);
    EXPECT_EQ(half.exitCode, failedInstall);
    EXPECT_TRUE(logHas("mailbox-alone", "--mailbox is the mailbox Ferrovane sends as unattended"))
        << logs["mailbox-alone"];
    EXPECT_EQ(state(), "");
    EXPECT_FALSE(fs::exists(data() / "config.json"));

    Finished r = msiexec("unattended", "/i " + at(msi) + " APPID=" + unattendedAppID + " TENANT=" + unattendedDomain +
                                           " MAILBOX=" + unattendedMailbox + " CERTIFICATE=1");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(logHas("unattended", "Ferrovane: Sends as " + unattendedMailbox + " unattended"));
    EXPECT_TRUE(logHas("unattended", "Ferrovane: Certificate to upload: C:\\ProgramData\\Ferrovane\\Ferrovane.cer"))
        << logs["unattended"];
    EXPECT_EQ(config().value("mode", ""), "certificate");
    EXPECT_EQ(config().value("mailbox", ""), unattendedMailbox);
    Finished parsed = runProgram(
        {"/usr/bin/openssl", "x509", "-inform", "der", "-in", (data() / "Ferrovane.cer").string(), "-noout", "-subject"});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.out << parsed.err;
    EXPECT_NE(parsed.out.find("CN = Ferrovane on "), std::string::npos) << parsed.out;
    EXPECT_EQ(state(), "RUNNING");
}

TEST_F(WineMsiTest, ARefusedInstallFailsThePackageWithTheReason) {
    fs::create_directories(data());
    writeFile(data() / "config.json", "{\"webhook\": \"https://theirs.example/hook\"}");
    // Wine names a file of another Linux user's as owned by ANONYMOUS LOGON.
    ASSERT_EQ(runProgram({"/usr/bin/chown", "-R", "12345:12345", data().string()}).exitCode, 0);

    fs::path msi = package("0.2.1");
    Finished r = msiexec("refused", "/i " + at(msi) + " PORT=2525");
    EXPECT_EQ(r.exitCode, failedInstall);
    EXPECT_TRUE(logHas("refused", "Ferrovane.exe install failed with exit code 1: C:\\ProgramData\\Ferrovane belongs "
                                  "to NT AUTHORITY\\ANONYMOUS LOGON, not to the administrators, so Ferrovane didn't "
                                  "use it and nothing was changed."));
    EXPECT_EQ(state(), "");
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(registration(productCode(msi)), "");
    EXPECT_EQ(readFile(data() / "config.json"), "{\"webhook\": \"https://theirs.example/hook\"}");
}

}  // namespace
}  // namespace ferrovane::testing::wine
