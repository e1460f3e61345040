// Ferrovane.exe's own words on the command line: its version, its usage, and what it says
// to a word it doesn't know. The shipped program, run as a command prompt would.
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

const std::string usageText =
    "Ferrovane 0.2.1: copier scan to email through Microsoft 365.\n"
    "\n"
    "  Ferrovane.exe install [options]   install or update the service, then open the setup page\n"
    "      --quiet                       no windows, prompts or browser (for RMM tools; run as admin or SYSTEM)\n"
    "      --port 25|587|2525            the port copiers send to (default 25)\n"
    "      --alert-email ADDRESSES       where problem alerts are emailed (comma-separated; default: the signed-in mailbox)\n"
    "      --webhook URL                 also POST each alert as JSON to this URL (Teams, Slack, your PSA)\n"
    "      --accept-tls[=false]          accept SSL/TLS and STARTTLS from copiers\n"
    "      --app-id GUID                 your organization's app registration: its application (client) ID\n"
    "      --tenant NAME                 its directory (tenant) ID, or a domain such as contoso.onmicrosoft.com\n"
    "      --send-as ADDRESS             send scans as this shared mailbox (the signed-in account needs Send as)\n"
    "      --mailbox ADDRESS             send unattended from this mailbox, signing in as the app with a certificate\n"
    "      --certificate[=false]         sign in unattended with this PC's own certificate (made if there is none); =false: as a mailbox\n"
    "      --new-certificate             make a certificate to replace the current one once Microsoft accepts it\n"
    "  Ferrovane.exe status [--json]     show whether scans are getting through\n"
    "                                    exit code: 0 working, 1 warning, 2 not working, 3 service not running\n"
    "  Ferrovane.exe uninstall [--quiet] [--purge]\n"
    "                                    remove the service and firewall rule; --purge also deletes settings, queue and log\n"
    "  Ferrovane.exe version\n"
    "\n"
    "Setup page: http://localhost:2526 on the PC it runs on.\n";

struct CommandCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // as a Linux program would write it
};

class WineCommandLineTest : public WineTest {};

TEST_F(WineCommandLineTest, VersionHelpAndUnknownWordsPrintTheirTexts) {
    const std::vector<CommandCase> cases = {
        {{"version"}, 0, "0.2.1\n"},
        {{"Version"}, 0, "0.2.1\n"},
        {{"help"}, 0, usageText + "\n"},
        {{"-h"}, 0, usageText + "\n"},
        {{"--HELP"}, 0, usageText + "\n"},
        {{"/?"}, 0, usageText + "\n"},
        {{"Foo", "--port", "587"}, 1, "unknown command \"foo\".\n\n" + usageText + "\n"},
    };
    for (const auto& c : cases) {
        Finished r = runWine(shippedExe(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, crlf(c.out)) << c.args[0];
    }
}

// In a command prompt's console, letters beyond ASCII (a word typed there, the system's own
// error words in another language) show as they are: a console shows the bytes it is given in
// its own code page, not in UTF-8.
// The prompt runs on a terminal (script), where Wine's console keeps rows that can be read back.
TEST_F(WineCommandLineTest, AConsoleShowsLettersBeyondAscii) {
    TempDir scratch;
    const fs::path screen = scratch.path() / "screen.txt";
    std::string commandLine;
    for (const std::string& word : wineCommand(promptExe(), {"--screen", windowsPath(screen), windowsPath(shippedExe()),
                                                             "Grüße"})) {
        commandLine += (commandLine.empty() ? "'" : " '") + word + "'";
    }
    auto env = wineEnvironment();
    env["LC_ALL"] = "C.UTF-8";  // a console in code page 437, as on an English Windows
    Finished r = runProgram({"/usr/bin/script", "-qec", commandLine, "/dev/null"}, env, "", 60s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(readFile(screen).find("\nunknown command \"grüße\".\n"), std::string::npos) << readFile(screen);
}

}  // namespace
}  // namespace ferrovane::testing::wine
