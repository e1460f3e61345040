#pragma once
// Ferrovane.exe installed as the Windows service under Wine, the way an administrator or a
// remote-management tool installs, checks, stops and removes it: through the program's own
// commands or its package, Wine's service manager (sc) and registry (reg), and a copier and the
// fake Microsoft on the other side.
//
// What Wine can't do is played by stand-ins: System32\netsh.exe is netsh-standin.exe (it
// records its arguments; Wine's netsh has no firewall), and Ferrovane-unelevated.exe is the
// program with a token that isn't elevated and a recorded "runas" (Wine runs everything
// elevated and has no prompt). Wine's sc has no qc or qfailure and its service manager keeps
// no recovery actions, so the service's configuration is read from its registry key.
// Wine gives a service C:\users\Public as its ProgramData variable; the service takes the
// folder from Windows' known folders, C:\ProgramData, as install does.
#include "support/smtp_client.h"
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {

inline const std::string ruleName = "name=Ferrovane (copier mail)";
inline const std::string deleteRule = "advfirewall\tfirewall\tdelete\trule\t" + ruleName;
inline const std::string privateRanges =
    "localsubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10";
inline const std::string programFile = "C:\\Program Files\\Ferrovane\\Ferrovane.exe";
inline const std::string serviceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrovane";
inline const std::string sourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ferrovane";

// Wine's computer name is the Linux host's.
std::string computer();
// The netsh call that adds the rule for these remote addresses, as the stand-in records it.
std::string addRule(const std::string& remote);
// Runs of spaces and line ends made one space, so `reg query` rows compare as "NAME TYPE VALUE".
std::string squeezed(const std::string& text);

class WineServiceTest : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        requireBuilt({"tests/wine/netsh-standin.exe", "tests/wine/Ferrovane-unelevated.exe"});
        if (HasFatalFailure()) return;
        startServiceManager();
        removeService();  // left by a case that failed half way
        fs::path netsh = system32() / "netsh.exe";
        if (!fs::exists(wineNetsh())) fs::copy_file(netsh, wineNetsh());
        fs::copy_file(windowsProgram("tests/wine/netsh-standin.exe"), netsh, fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        if (IsSkipped()) return WineTest::TearDown();
        if (HasFailure()) std::fprintf(stderr, "Wine's errors:\n%s\n", readFile(scratch.path() / "wine.err").c_str());
        removeService();
        std::error_code ec;
        fs::copy_file(wineNetsh(), system32() / "netsh.exe", fs::copy_options::overwrite_existing, ec);
        WineTest::TearDown();
    }

    // Fails the case when one of these files of the Windows test build is missing.
    void requireBuilt(std::initializer_list<const char*> files) {
        for (const char* file : files) {
            ASSERT_TRUE(fs::exists(windowsProgram(file)))
                << "there is no " << windowsProgram(file).string()
                << ": build the Windows test programs first (scripts/build-windows -DFERROVANE_TESTS=ON)";
        }
    }

    // A PC that stays up for the whole case. Wine ends its service manager, and the services
    // with it, as soon as no other Windows program runs (between two commands of a case);
    // a wineserver told to persist keeps them. The service manager starts with the first
    // Wine program, and the services' standard error (where Wine tells of a crash) goes where
    // that program's goes: to a file shown when the case fails.
    void startServiceManager() {
        runProgram({"/usr/bin/wineserver", "-p"}, wineEnvironment(), "", 60s);
        auto e = wineEnvironment();
        e["WINEDEBUG"] = "err+all,fixme-all,warn-all";
        std::string toFile = "exec \"$0\" \"$@\" 2>>" + (scratch.path() / "wine.err").string();
        runProgram({"/bin/sh", "-c", toFile, "/usr/bin/wine", "sc", "query", "Ferrovane"}, e, "", 60s);
    }
    fs::path system32() const { return prefix() / "drive_c" / "windows" / "system32"; }
    fs::path wineNetsh() const { return prefix() / "wine-netsh.exe"; }
    fs::path installed() const { return prefix() / "drive_c" / "Program Files" / "Ferrovane" / "Ferrovane.exe"; }

    // Wine's environment, with the netsh stand-in loaded in place of Wine's own.
    std::map<std::string, std::string> env(const std::string& netshRefuses = "") const {
        auto e = wineEnvironment();
        e["WINEDLLOVERRIDES"] += ";netsh.exe=n";
        e["FERROVANE_TEST_NETSH_LOG"] = windowsPath(scratch.path() / "netsh.log");
        e["FERROVANE_TEST_NETSH_REFUSE"] = netshRefuses;
        e["FERROVANE_TEST_RUNAS_LOG"] = windowsPath(scratch.path() / "runas.log");
        return e;
    }
    Finished ferrovane(const fs::path& exe, const std::vector<std::string>& args, const std::string& netshRefuses = "",
                       const std::map<std::string, std::string>& more = {}) {
        auto e = env(netshRefuses);
        for (const auto& [name, value] : more) e[name] = value;
        return runProgram(wineCommand(exe, args), e, "", 120s);
    }
    Finished tool(const std::vector<std::string>& argv) {
        return runProgram(wineCommand(argv[0], {argv.begin() + 1, argv.end()}), env(), "", 60s);
    }
    // The netsh calls since the last look, one line each.
    std::vector<std::string> netshCalls() {
        fs::path log = scratch.path() / "netsh.log";
        std::vector<std::string> lines;
        std::string text = readFile(log);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        std::error_code ec;
        fs::remove(log, ec);
        return lines;
    }
    // The service's state as `sc query` names it ("RUNNING", "STOPPED"), "" when there is none.
    std::string state() {
        std::string out = squeezed(tool({"sc", "query", "Ferrovane"}).out);
        size_t at = out.find("STATE : ");
        if (at == std::string::npos) return "";
        at = out.find(' ', at + 8);
        return out.substr(at + 1, out.find(' ', at + 1) - at - 1);
    }
    void removeService() {
        if (state() == "") return;
        tool({"sc", "stop", "Ferrovane"});
        eventually([&] { return state() == "STOPPED"; }, 20s);
        tool({"sc", "delete", "Ferrovane"});
        tool({"reg", "delete", sourceKey, "/f"});
    }
    nlohmann::json config() const { return nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false); }

    // Hands a whole scan to the service on `port`; its reply to the end of the data.
    std::string sendScan(int port, const std::string& marker) {
        SmtpClient c("127.0.0.1", port);
        if (!c.ok()) return c.error();
        c.reply();
        c.send("EHLO copier\r\nMAIL FROM:<copier@office.example>\r\nRCPT TO:<boss@contoso.example>\r\nDATA\r\n");
        for (int i = 0; i < 4; i++) c.reply();
        c.send("Subject: Scan\r\n\r\n" + marker + "\r\n.\r\n");
        return c.reply();
    }
    bool queuedHas(const std::string& marker) const {
        for (const auto& [name, bytes] : queued()) {
            if (bytes.find(marker) != std::string::npos) return true;
        }
        return false;
    }

    TempDir scratch;
};

}  // namespace ferrovane::testing::wine
