// Installing, updating and removing for real, in a private mount namespace: the unit
// folders, /opt, /var/lib, /etc/passwd and /etc/group are this test's own copies, and the
// system tools (systemctl, useradd, ufw, firewall-cmd, sudo, xdg-open) are stand-ins on
// PATH that record how they were called. Each test case is its own process, so the mounts
// go away with it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "service_unit.h"
#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every stand-in writes its name and arguments as one line; what it answers is steered by
// marker files in the state folder.
const char* const recorder = R"(#!/bin/sh
line=$(basename "$0")
for a in "$@"; do line="$line $a"; done
printf '%s\n' "$line" >> "$FAKE_STATE/commands.log"
)";

// The account tools add the user to this test's copies of /etc/passwd and /etc/group.
const char* const addUser = R"(
for name; do :; done
echo "$name:x:61234:61234:Ferrovane copier mail service:/var/lib/ferrovane:/usr/sbin/nologin" >> /etc/passwd
echo "$name:x:61234:" >> /etc/group
)";

const std::map<std::string, std::string> standIns = {
    // Keeps what systemd would: the enabled link (as deb-systemd-helper makes it too) and
    // whether the service runs.
    {"systemctl", R"(
verb=
for a; do case "$a" in -*) ;; *) [ -z "$verb" ] && verb=$a;; esac; done
link=/etc/systemd/system/multi-user.target.wants/ferrovane.service
case "$verb" in
  start|restart) if [ -e "$FAKE_STATE/start-fails" ]; then echo "Job for ferrovane.service failed."; exit 1; fi
    touch "$FAKE_STATE/running";;
  stop) if [ -e "$FAKE_STATE/stop-fails" ]; then echo "Failed to stop ferrovane.service: Access denied"; exit 1; fi
    rm -f "$FAKE_STATE/running";;
  enable) mkdir -p "${link%/*}"; ln -sfn /lib/systemd/system/ferrovane.service "$link";;
  disable) rm -f "$link";;
  is-enabled) if [ -L "$link" ]; then echo enabled; exit 0; fi; echo disabled; exit 1;;
  is-active) [ -e "$FAKE_STATE/running" ]; exit;;
esac
exit 0
)"},
    {"ufw", R"(
case "$1" in
  status) if [ -e "$FAKE_STATE/ufw-active" ]; then echo "Status: active"; else echo "Status: inactive"; fi; exit 0;;
  allow) if [ -e "$FAKE_STATE/firewall-fails" ]; then echo "ERROR: Could not update running firewall"; exit 1; fi;;
esac
exit 0
)"},
    {"firewall-cmd", R"(
case "$1" in
  --state) if [ -e "$FAKE_STATE/firewalld-running" ]; then echo running; exit 0; fi; echo "not running"; exit 252;;
  --reload|--complete-reload|--runtime-to-permanent) echo "firewall-cmd $1 is not for Ferrovane to call"; exit 3;;
  --permanent|--add-rich-rule=*) if [ -e "$FAKE_STATE/firewall-fails" ]; then echo "Error: INVALID_RULE"; exit 1; fi;;
esac
exit 0
)"},
    {"useradd", addUser},
    {"adduser", addUser},
    {"sudo", R"sh(
exit "$(cat "$FAKE_STATE/sudo-exit" 2>/dev/null || echo 0)"
)sh"},
    {"pkexec", "exit 0\n"},
    {"xdg-open", "exit 0\n"},
};

const std::string unitPath = "/etc/systemd/system/ferrovane.service";
const std::string installed = "/opt/ferrovane/ferrovane";
const std::string dataFolder = "/var/lib/ferrovane";
const std::string firstSummaryLine = "Ferrovane 0.2.1 installed and running on ";

std::string thisHost() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name[0] != '\0' ? name : "this PC";
}

std::vector<std::string> ufwAllows(const std::vector<std::string>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) {
        out.push_back("ufw allow proto tcp from " + r + " to any port 25,587,2525 comment Ferrovane (copier mail)");
    }
    return out;
}
const std::vector<std::string> ipv4 = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};
const std::vector<std::string> allRanges = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                            "169.254.0.0/16", "fc00::/7",      "fe80::/10"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::string useradd =
    "useradd --system --user-group --home-dir /var/lib/ferrovane --no-create-home --shell /usr/sbin/nologin "
    "--comment Ferrovane copier mail service ferrovane";

struct Owner {
    uid_t uid = 0;
    int mode = -1;
};

Owner ownerOf(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, static_cast<int>(st.st_mode & 07777)};
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "the install tests run as root";
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        for (const char* target : {"/etc/systemd/system", "/usr/lib/systemd/system", "/opt", "/var/lib"}) {
            fs::path copy = root.path() / ("mnt" + std::string(target));
            fs::create_directories(copy);
            ASSERT_EQ(mount(copy.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target;
        }
        for (const char* file : {"/etc/passwd", "/etc/group"}) {
            fs::path copy = root.path() / fs::path(file).filename();
            fs::copy_file(file, copy);
            ASSERT_EQ(mount(copy.c_str(), file, nullptr, MS_BIND, nullptr), 0) << file;
        }
        fs::create_directories(bin());
        for (const auto& [name, body] : standIns) {
            writeFile(bin() / name, recorder + body);
            fs::permissions(bin() / name, fs::perms(0755));
        }
        ASSERT_EQ(getpwnam("ferrovane"), nullptr) << "this machine has a user ferrovane; the test needs a clean slate";
    }

    fs::path bin() const { return root.path() / "bin"; }
    fs::path state() const { return root.path(); }
    void mark(const std::string& name) { writeFile(state() / name, ""); }

    std::map<std::string, std::string> env(bool desktop = false) {
        return {{"PATH", bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                {"FAKE_STATE", state().string()},
                {"NOTIFY_SOCKET", "<unset>"},
                {"ProgramData", "<unset>"},
                {"ProgramFiles", "<unset>"},
                {"DISPLAY", desktop ? ":99" : "<unset>"},
                {"WAYLAND_DISPLAY", "<unset>"}};
    }

    Finished ferrovane(const std::vector<std::string>& args, bool desktop = false, const std::string& exe = "") {
        std::vector<std::string> argv = {exe.empty() ? binaryPath() : exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env(desktop), "", 60s);
    }

    // Runs as the user nobody with a terminal on standard input, as from an ssh session.
    Finished asNobodyOnATerminal(const std::string& commandLine, bool quiet = false) {
        // nobody must reach the stand-ins and write their record.
        fs::permissions(root.path(), fs::perms(0755));
        if (!fs::exists(state() / "commands.log")) writeFile(state() / "commands.log", "");
        fs::permissions(state() / "commands.log", fs::perms(0666));
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (quiet) {
            argv.push_back("/bin/sh");
            argv.push_back("-c");
        } else {
            argv.insert(argv.end(), {"/usr/bin/script", "-qec"});
        }
        argv.push_back(commandLine);
        if (!quiet) argv.push_back("/dev/null");
        return runProgram(argv, env(), "", 60s);
    }

    std::vector<std::string> commands() {
        std::vector<std::string> out;
        std::istringstream in(readFile(state() / "commands.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clearCommands() { writeFile(state() / "commands.log", ""); }

    uid_t serviceUID() {
        struct passwd* pw = getpwnam("ferrovane");
        return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
    }

    bool nothingInstalled() {
        return fs::is_empty("/opt") && fs::is_empty("/var/lib") && fs::is_empty("/etc/systemd/system") &&
               getpwnam("ferrovane") == nullptr;
    }

    TempDir root;
};

TEST_F(InstallTest, FirstInstallWithEveryOption) {
    mark("ufw-active");
    Finished r = ferrovane({"install", "--port", "2525", "--alert-email", "ops@example.com, it@example.com",
                            "--webhook", "https://hooks.example.com/x", "--accept-tls", "--app-id",
                            "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0", "--tenant=Contoso.onmicrosoft.com",
                            "--send-as", "reception@contoso.onmicrosoft.com"},
                           true);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, firstSummaryLine + thisHost() +
                         ".\n"
                         "Copiers send to: this PC's address, port 2525, SSL/TLS accepted, no authentication.\n"
                         "Alerts: system journal (source Ferrovane), email to ops@example.com, it@example.com, "
                         "webhook.\n"
                         "Microsoft 365: signs in through the organization's own app registration "
                         "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0 in the tenant contoso.onmicrosoft.com.\n"
                         "Next: on this PC, open http://localhost:2526 and sign in with the scanner mailbox.\n");

    // The browser is started, not waited for.
    EXPECT_TRUE(eventually([&] { return commands().size() == 12; }));
    EXPECT_EQ(commands(), concat({{useradd, "systemctl daemon-reload", "systemctl enable ferrovane.service",
                                   "ufw status"},
                                  ufwAllows(allRanges),
                                  {"systemctl start ferrovane.service", "xdg-open http://localhost:2526"}}));

    EXPECT_EQ(readFile(installed), readFile(binaryPath()));
    EXPECT_EQ(ownerOf(installed).uid, 0u);
    EXPECT_EQ(ownerOf(installed).mode, 0755);
    EXPECT_FALSE(fs::exists(installed + ".tmp"));
    EXPECT_EQ(readFile(unitPath), build::serviceUnit);
    EXPECT_EQ(ownerOf(unitPath).mode, 0644);

    uid_t service = serviceUID();
    ASSERT_NE(service, static_cast<uid_t>(-1));
    for (const std::string& path : {dataFolder, dataFolder + "/queue", dataFolder + "/config.json"}) {
        EXPECT_EQ(ownerOf(path).uid, service) << path;
    }
    EXPECT_EQ(ownerOf(dataFolder).mode, 0700);
    EXPECT_EQ(ownerOf(dataFolder + "/config.json").mode, 0600);
    std::string config = readFile(dataFolder + "/config.json");
    EXPECT_NE(config.find("\"port\": 2525"), std::string::npos) << config;
    EXPECT_NE(config.find("\"alert_email\": \"ops@example.com, it@example.com\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"webhook\": \"https://hooks.example.com/x\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"accept_tls\": true"), std::string::npos) << config;
    EXPECT_NE(config.find("\"app_id\": \"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"tenant\": \"contoso.onmicrosoft.com\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"send_as\": \"reception@contoso.onmicrosoft.com\""), std::string::npos) << config;
}

// An RMM line can have the scans sent as the office's shared mailbox, and back as the signed-in
// one; until a new sign-in grants the permission, the summary says what to do.
TEST_F(InstallTest, ReinstallWithSendAsNamesTheSharedMailbox) {
    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    std::string config = readFile(dataFolder + "/config.json");
    config.replace(config.find('{'), 1, "{\n  \"account\": \"scans@contoso.com\",\n  \"refresh_token\": \"c2VhbGVk\",");
    writeFile(dataFolder + "/config.json", config);

    Finished r = ferrovane({"install", "/quiet", "/send-as", " reception@contoso.com "});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nSending as reception@contoso.com, signed in as scans@contoso.com. Next: on this PC, open "
                         "http://localhost:2526 and sign in again to allow sending as reception@contoso.com."),
              std::string::npos)
        << r.out;
    config = readFile(dataFolder + "/config.json");
    EXPECT_NE(config.find("\"send_as\": \"reception@contoso.com\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"refresh_token\": \"c2VhbGVk\""), std::string::npos) << "the sign-in stays";

    r = ferrovane({"install", "--quiet", "--send-as="});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nSending as scans@contoso.com."), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dataFolder + "/config.json").find("send_as"), std::string::npos);
}

// An RMM line can move a PC to another app registration: the sign-in of the old one goes, the
// queue and every other setting stay; a value given empty goes back to the build's.
TEST_F(InstallTest, ReinstallWithAnotherAppSignsOutAndKeepsTheRest) {
    const std::string first = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", second = "1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1";
    ASSERT_EQ(ferrovane({"install", "--quiet", "--port", "587", "--app-id", first, "--tenant", "contoso.com"}).exitCode,
              0);
    std::string config = readFile(dataFolder + "/config.json");
    config.replace(config.find('{'), 1, "{\n  \"account\": \"scans@contoso.com\",\n  \"refresh_token\": \"c2VhbGVk\",");
    writeFile(dataFolder + "/config.json", config);
    writeFile(dataFolder + "/queue/20260101-000000-000001.eml", "Subject: waits\r\n\r\nscan\r\n");

    Finished r = ferrovane({"install", "/quiet", "/app-id", second});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Microsoft 365: signs in through the organization's own app registration " + second +
                         " in the tenant contoso.com.\nNext: on this PC, open http://localhost:2526 and sign in"),
              std::string::npos)
        << r.out;
    config = readFile(dataFolder + "/config.json");
    EXPECT_NE(config.find("\"app_id\": \"" + second + "\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"tenant\": \"contoso.com\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"port\": 587"), std::string::npos) << config;
    EXPECT_EQ(config.find("account"), std::string::npos) << config;
    EXPECT_EQ(config.find("refresh_token"), std::string::npos) << config;
    EXPECT_TRUE(fs::exists(dataFolder + "/queue/20260101-000000-000001.eml"));
    EXPECT_NE(readFile(dataFolder + "/log.txt").find("so it signed scans@contoso.com out"), std::string::npos);

    // Given empty: the build's app (this build has none) and the default tenant.
    r = ferrovane({"install", "--quiet", "--app-id=", "--tenant", ""});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Microsoft 365: no app registration yet (set one up on the setup page, or give --app-id and "
                         "--tenant).\nNext: on this PC, open http://localhost:2526, set up the app registration and "
                         "sign in with the scanner mailbox."),
              std::string::npos)
        << r.out;
    config = readFile(dataFolder + "/config.json");
    EXPECT_EQ(config.find("app_id"), std::string::npos) << config;
    EXPECT_EQ(config.find("tenant"), std::string::npos) << config;
}

// The one RMM line for IT providers: the app registration, the mailbox and a certificate of
// this PC's own, made and written next to the settings for the RMM script to upload; the
// summary says what an admin still does in Microsoft Entra, with the commands. Again, the same
// certificate stays; --new-certificate makes a renewal; --certificate=false goes back.
TEST_F(InstallTest, UnattendedWithACertificateInOneLine) {
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", cer = dataFolder + "/Ferrovane.cer";
    Finished r = ferrovane({"install", "--quiet", "--tenant", "contoso.onmicrosoft.com", "--app-id", app, "--mailbox",
                            "Scans@Contoso.com", "--certificate"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    auto certificate = [&] {
        Finished parsed = runProgram({"/usr/bin/openssl", "x509", "-inform", "der", "-in", cer, "-noout", "-subject",
                                      "-fingerprint", "-sha1"});
        EXPECT_EQ(parsed.exitCode, 0) << parsed.out << parsed.err;
        std::string out = parsed.out;
        size_t at = out.find("Fingerprint=");
        std::string sha1 = at == std::string::npos ? "" : out.substr(at + 12, 59);
        std::erase(sha1, ':');
        return std::make_pair(out, sha1);
    };
    auto [subject, sha1] = certificate();
    EXPECT_NE(subject.find("CN = Ferrovane on " + thisHost()), std::string::npos) << subject;
    ASSERT_EQ(sha1.size(), 40u) << subject;
    EXPECT_NE(r.out.find("Microsoft 365: signs in through the organization's own app registration " + app +
                         " in the tenant contoso.onmicrosoft.com.\n"
                         "Sends as scans@contoso.com unattended, signing in with this PC's certificate.\n"
                         "Certificate to upload: /var/lib/ferrovane/Ferrovane.cer (thumbprint " + sha1 + ", ends "),
              std::string::npos)
        << r.out;
    for (const std::string& line : std::vector<std::string>{
             "Still to do in Microsoft Entra, as an admin:\n",
          "  1. Upload that file to the app registration " + app +
              ": Certificates & secrets, Certificates, Upload certificate. Under Authentication, \"Allow public "
              "client flows\" must be No: Microsoft refuses a certificate from an app that allows them.\n",
          std::string("  2. Let the app send as scans@contoso.com, in one of two ways, not both (Microsoft adds them "
                      "together):\n"),
          "          $sp = Get-MgServicePrincipal -Filter \"appId eq '" + app + "'\"\n",
          "          New-ServicePrincipal -AppId " + app + " -ObjectId $sp.Id -DisplayName \"Ferrovane\"\n",
          std::string("          New-ManagementScope -Name \"Ferrovane scans@contoso.com\" -RecipientRestrictionFilter "
                      "\"PrimarySmtpAddress -eq 'scans@contoso.com'\"\n"),
          "          New-ManagementRoleAssignment -App " + app +
              " -Role \"Application Mail.Send\" -CustomResourceScope \"Ferrovane scans@contoso.com\"\n",
          "          Test-ServicePrincipalAuthorization -Identity " + app + " -Resource 'scans@contoso.com'\n",
          "then grant admin consent: https://login.microsoftonline.com/contoso.onmicrosoft.com/adminconsent?client_id=" +
              app + "\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
    }
    EXPECT_TRUE(r.out.ends_with("Then the scans go out by themselves; \"ferrovane status\" shows whether Microsoft "
                                "accepts the certificate.\n"))
        << r.out;
    EXPECT_EQ(ownerOf(cer).uid, serviceUID()) << r.out;

    auto config = nlohmann::json::parse(readFile(dataFolder + "/config.json"));
    EXPECT_EQ(config.value("mode", ""), "certificate");
    EXPECT_EQ(config.value("mailbox", ""), "scans@contoso.com");
    EXPECT_EQ(config.value("account", ""), "scans@contoso.com");
    EXPECT_EQ(decodeBase64(config.value("certificate", "")), readFile(cer));
    // The key as stored is nothing a key reader takes.
    writeFile(root.path() / "stored-key", decodeBase64(config.value("certificate_key", "")));
    EXPECT_GT(readFile(root.path() / "stored-key").size(), 1000u);
    EXPECT_NE(runProgram({"/usr/bin/openssl", "pkey", "-inform", "der", "-in", (root.path() / "stored-key").string(),
                          "-noout"})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(dataFolder + "/config.json").find("PRIVATE KEY"), std::string::npos);

    // Again: the same certificate.
    r = ferrovane({"install", "--quiet", "--certificate"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(certificate().second, sha1);
    // A renewal: the file is the new one, the one in use stays until Microsoft accepts the new.
    r = ferrovane({"install", "--quiet", "--new-certificate"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto renewed = certificate().second;
    EXPECT_NE(renewed, sha1);
    EXPECT_NE(r.out.find("(thumbprint " + renewed + ", ends "), std::string::npos) << r.out;
    config = nlohmann::json::parse(readFile(dataFolder + "/config.json"));
    EXPECT_TRUE(config.contains("new_certificate"));
    EXPECT_EQ(decodeBase64(config.value("new_certificate", "")), readFile(cer));

    // Back to signing in as a mailbox.
    r = ferrovane({"install", "/quiet", "/certificate=false"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Next: on this PC, open http://localhost:2526 and sign in with the scanner mailbox.\n"))
        << r.out;
    config = nlohmann::json::parse(readFile(dataFolder + "/config.json"));
    EXPECT_FALSE(config.contains("mode"));
    EXPECT_FALSE(config.contains("mailbox"));
    EXPECT_FALSE(config.contains("account"));
    EXPECT_TRUE(config.contains("certificate")) << "kept for later";
}

TEST_F(InstallTest, UnattendedOptionsThatCantWorkChangeNoSetting) {
    ASSERT_EQ(ferrovane({"install", "--quiet", "--port", "587"}).exitCode, 0);
    const std::string before = readFile(dataFolder + "/config.json");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {{"install", "--quiet", "--mailbox", "scans@contoso.com"},
              "--mailbox is the mailbox Ferrovane sends as unattended: give --certificate too\n"},
             {{"install", "--quiet", "--mailbox", "scans@contoso.com", "--certificate"},
              "--certificate needs your organization's own app registration: give --app-id and --tenant too\n"},
             {{"install", "--quiet", "--app-id", "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "--certificate", "--mailbox",
               "scans@contoso.com"},
              "--certificate needs your organization's own app registration: give --app-id and --tenant too\n"},
             {{"install", "--quiet", "--app-id", "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "--tenant", "contoso.com",
               "--certificate"},
              "--certificate needs --mailbox ADDRESS: the mailbox Ferrovane sends the scans as\n"},
         }) {
        Finished r = ferrovane(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(readFile(dataFolder + "/config.json"), before);
        EXPECT_FALSE(fs::exists(dataFolder + "/Ferrovane.cer"));
    }
}

TEST_F(InstallTest, ReinstallWithOnlyAPortKeepsSettingsSignInAndUnit) {
    ASSERT_EQ(ferrovane({"install", "--quiet", "--alert-email", "ops@example.com", "--accept-tls"}).exitCode, 0);
    // Someone signed in meanwhile, and the administrator tuned the unit.
    std::string config = readFile(dataFolder + "/config.json");
    config.replace(config.find('{'), 1, "{\n  \"account\": \"scans@contoso.com\",\n  \"refresh_token\": \"c2VhbGVk\",");
    writeFile(dataFolder + "/config.json", config);
    writeFile(unitPath, readFile(unitPath) + "# tuned by hand\n");
    clearCommands();

    Finished r = ferrovane({"install", "--port", "587", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Ferrovane 0.2.1 updated and running on " + thisHost() +
                         ".\n"
                         "Copiers send to: this PC's address, port 587, SSL/TLS accepted, no authentication.\n"
                         "Alerts: system journal (source Ferrovane), email to ops@example.com.\n"
                         "Microsoft 365: no app registration yet (set one up on the setup page, or give --app-id and "
                         "--tenant).\n"
                         "Sending as scans@contoso.com.\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"systemctl stop ferrovane.service", "systemctl daemon-reload",
                                                    "systemctl enable ferrovane.service", "ufw status",
                                                    "firewall-cmd --state", "systemctl restart ferrovane.service"}));
    config = readFile(dataFolder + "/config.json");
    EXPECT_NE(config.find("\"port\": 587"), std::string::npos) << config;
    EXPECT_NE(config.find("\"refresh_token\": \"c2VhbGVk\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"alert_email\": \"ops@example.com\""), std::string::npos) << config;
    EXPECT_NE(readFile(unitPath).find("# tuned by hand"), std::string::npos);
    EXPECT_EQ(ownerOf(dataFolder + "/config.json").uid, serviceUID());
}

// A service that doesn't stop keeps running the old program and settings: the update is
// refused before anything is replaced, and says so.
TEST_F(InstallTest, ReinstallWhoseServiceDoesNotStopChangesNothing) {
    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    const std::string config = readFile(dataFolder + "/config.json");
    mark("stop-fails");
    clearCommands();

    Finished r = ferrovane({"install", "--port", "587", "--quiet"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "couldn't update Ferrovane: its service didn't stop (systemctl stop failed with exit code 1 "
                     "(Failed to stop ferrovane.service: Access denied)), so it still runs the old version with the "
                     "old settings. Stop it (sudo systemctl stop ferrovane) and run the install again.\n");
    EXPECT_EQ(commands(), std::vector<std::string>{"systemctl stop ferrovane.service"});
    EXPECT_EQ(readFile(dataFolder + "/config.json"), config);
}

TEST_F(InstallTest, BadOptionsTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {{"install", "--port", "26"}, "--port must be 25, 587 or 2525\n"},
             {{"install", "--quiet", "now"}, "unexpected \"now\" (run ferrovane help for the options)\n"},
             {{"uninstall", "--purge", "all"}, "unexpected \"all\" (run ferrovane help for the options)\n"},
             {{"install", "--app-id", "Ferrovane"},
              "--app-id: The application (client) ID is a GUID of 36 characters, like "
              "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0. Copy it from the app registration's Overview page in the Entra "
              "admin center.\n"},
             {{"install", "--send-as", "reception"},
              "--send-as: \"reception\" isn't an email address: enter the address of the mailbox to send as, such as "
              "scans@contoso.com\n"},
             {{"install", "--tenant", "contoso"},
              "--tenant: The directory (tenant) ID is a GUID of 36 characters from the app registration's Overview "
              "page, or a verified domain of the organization such as contoso.onmicrosoft.com.\n"},
         }) {
        Finished r = ferrovane(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.back();
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(commands(), std::vector<std::string>{});
    EXPECT_TRUE(nothingInstalled());
}

TEST_F(InstallTest, WithoutRootQuietRefusesAndOtherwiseAsksSudo) {
    // A copy that nobody can reach, wherever the checkout is (its folders may be private).
    std::string exe = (root.path() / "ferrovane").string();
    fs::copy_file(binaryPath(), exe);
    fs::permissions(exe, fs::perms(0755));
    Finished quiet = asNobodyOnATerminal(exe + " install --quiet --port 587", true);
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(quiet.out, "Ferrovane needs administrator rights to install. Run it with sudo or as root\n");
    Finished quietUninstall = asNobodyOnATerminal(exe + " uninstall -q", true);
    EXPECT_EQ(quietUninstall.exitCode, 1);
    EXPECT_EQ(quietUninstall.out, "Ferrovane needs administrator rights to uninstall. Run it with sudo or as root\n");
    EXPECT_EQ(commands(), std::vector<std::string>{});

    // On a terminal: the same arguments again through sudo, whose exit code is ours.
    Finished asked = asNobodyOnATerminal(exe + " install --port 587");
    EXPECT_EQ(asked.exitCode, 0) << asked.out;
    Finished bare = asNobodyOnATerminal(exe);
    EXPECT_EQ(bare.exitCode, 0) << bare.out;
    writeFile(state() / "sudo-exit", "1");
    Finished refused = asNobodyOnATerminal(exe + " uninstall --purge");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"sudo -- " + exe + " install --port 587",
                                                    "sudo -- " + exe + " install",
                                                    "sudo -- " + exe + " uninstall --purge"}));
    EXPECT_TRUE(nothingInstalled());
}

// Both attempts fail: the summary warns with the configured port, and the service starts.
TEST_F(InstallTest, FirewallAttempts) {
    struct Case {
        std::string firewall;
        bool fails;
        std::vector<std::string> commands;
        std::string warning;
    };
    // Each rule goes into the running set and the permanent one; a --reload would throw away
    // the rules that others added to the running set alone.
    auto rich = [&](const std::vector<std::string>& ranges, const std::string& option, bool permanent) {
        std::string line = permanent ? "firewall-cmd --permanent" : "firewall-cmd";
        for (const auto& r : ranges) {
            std::string family = r.find(':') != std::string::npos ? "ipv6" : "ipv4";
            for (const char* port : {"25", "587", "2525"}) {
                line += " " + option + "=rule family=\"" + family + "\" source address=\"" + r + "\" port port=\"" +
                        port + "\" protocol=\"tcp\" accept";
            }
        }
        return line;
    };
    const std::vector<Case> cases = {
        {"ufw", true, concat({{"ufw status", ufwAllows(allRanges)[0], ufwAllows(ipv4)[0]}}),
         "Warning: couldn't add the firewall rule (ufw allow failed with exit code 1 (ERROR: Could not update "
         "running firewall)). Allow TCP port 2525 in from the local network.\n"},
        {"firewalld", false,
         {"ufw status", "firewall-cmd --state", rich(allRanges, "--add-rich-rule", false),
          rich(allRanges, "--add-rich-rule", true)},
         ""},
        {"firewalld", true,
         {"ufw status", "firewall-cmd --state", rich(allRanges, "--add-rich-rule", false),
          rich(ipv4, "--add-rich-rule", false)},
         "Warning: couldn't add the firewall rule (firewall-cmd --add-rich-rule failed with exit code 1 (Error: "
         "INVALID_RULE)). Allow TCP port 2525 in from the local network.\n"},
        {"none", false, {"ufw status", "firewall-cmd --state"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firewall + (c.fails ? " failing" : ""));
        for (const char* m : {"ufw-active", "firewalld-running", "firewall-fails"}) fs::remove(state() / m);
        if (c.firewall == "ufw") mark("ufw-active");
        if (c.firewall == "firewalld") mark("firewalld-running");
        if (c.fails) mark("firewall-fails");
        fs::remove(unitPath);  // a first install each time
        clearCommands();

        Finished r = ferrovane({"install", "--quiet", "--port", "2525"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("port 2525, SSL/TLS off"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Warning") != std::string::npos, c.fails) << r.out;
        if (c.fails) {
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        }
        std::vector<std::string> cmds = commands();
        std::vector<std::string> expected = {"systemctl daemon-reload", "systemctl enable ferrovane.service"};
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        expected.push_back("systemctl start ferrovane.service");
        if (!cmds.empty() && cmds.front() == useradd) cmds.erase(cmds.begin());
        EXPECT_EQ(cmds, expected);
    }
}

TEST_F(InstallTest, ServiceThatDoesNotStartIsReported) {
    mark("start-fails");
    Finished r = ferrovane({"install", "--quiet"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "installed, but the service didn't start: systemctl start failed with exit code 1 (Job for "
              "ferrovane.service failed.)\n");
}

TEST_F(InstallTest, RunFromTheProgramFolderMakesNoCopy) {
    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    struct stat before {};
    ASSERT_EQ(stat(installed.c_str(), &before), 0);
    clearCommands();

    Finished r = ferrovane({"install", "--quiet", "--port", "587"}, false, installed);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    struct stat after {};
    ASSERT_EQ(stat(installed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // a copy would have renamed a new file into place
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(commands().back(), "systemctl restart ferrovane.service");
}

TEST_F(InstallTest, UninstallKeepsOrPurgesTheData) {
    mark("ufw-active");
    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    clearCommands();

    Finished kept = ferrovane({"uninstall", "--quiet"});
    EXPECT_EQ(kept.exitCode, 0);
    EXPECT_EQ(kept.out, "Ferrovane has been removed. Your settings are kept in /var/lib/ferrovane in case you "
                        "reinstall.\n");
    std::vector<std::string> removed = {"systemctl stop ferrovane.service", "systemctl disable ferrovane.service",
                                        "systemctl daemon-reload", "ufw status"};
    for (const auto& r : allRanges) removed.push_back("ufw delete allow proto tcp from " + r + " to any port 25,587,2525");
    EXPECT_EQ(commands(), removed);
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_TRUE(fs::exists(dataFolder + "/config.json"));
    EXPECT_TRUE(fs::exists(installed));  // the program folder is never deleted

    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    clearCommands();
    Finished purged = ferrovane({"uninstall", "--purge", "--quiet"});
    EXPECT_EQ(purged.exitCode, 0);
    EXPECT_EQ(purged.out,
              "Ferrovane has been removed, with its settings, queue and log. The program file stays in "
              "/opt/ferrovane; delete that folder to finish. To cut off its Microsoft 365 access as well, remove "
              "Ferrovane under Enterprise applications in the Entra admin center.\n");
    EXPECT_EQ(commands(), removed);
    EXPECT_FALSE(fs::exists(dataFolder));
    EXPECT_TRUE(fs::exists(installed));
}

TEST_F(InstallTest, UninstallWhenNothingIsInstalled) {
    mark("firewalld-running");
    Finished r = ferrovane({"uninstall", "--quiet"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Ferrovane has been removed. Your settings are kept in /var/lib/ferrovane in case you "
                     "reinstall.\n");
    // From the running set and from the permanent one, without a --reload.
    ASSERT_EQ(commands().size(), 4u);
    EXPECT_EQ(commands()[0], "ufw status");
    EXPECT_EQ(commands()[1], "firewall-cmd --state");
    const std::string first = "--remove-rich-rule=rule family=\"ipv4\" source address=\"10.0.0.0/8\" port "
                              "port=\"25\" protocol=\"tcp\" accept";
    EXPECT_EQ(commands()[2].rfind("firewall-cmd " + first, 0), 0u) << commands()[2];
    EXPECT_EQ(commands()[3].rfind("firewall-cmd --permanent " + first, 0), 0u) << commands()[3];
    EXPECT_NE(commands()[3].find("source address=\"fe80::/10\" port port=\"2525\""), std::string::npos);
}

// A console run as root on the service's data folder leaves everything to the service's
// account, also what an older run left as root's.
TEST_F(InstallTest, ConsoleAsRootLeavesTheDataToTheServiceUser) {
    ASSERT_EQ(ferrovane({"install", "--quiet"}).exitCode, 0);
    writeFile(dataFolder + "/failed/left-by-root.eml", "scan");
    ASSERT_EQ(ownerOf(dataFolder + "/failed/left-by-root.eml").uid, 0u);
    fs::remove(dataFolder + "/config.json");

    auto consoleEnv = env();
    Child console({binaryPath(), "console"}, consoleEnv);
    ASSERT_TRUE(eventually([&] { return readFile(dataFolder + "/log.txt").find("the copier") != std::string::npos; },
                           30s))
        << readFile(dataFolder + "/log.txt") << console.err();
    uid_t service = serviceUID();
    for (const std::string& path : {dataFolder, dataFolder + "/log.txt", dataFolder + "/queue", dataFolder + "/failed",
                                    dataFolder + "/failed/left-by-root.eml"}) {
        EXPECT_EQ(ownerOf(path).uid, service) << path;
    }
    EXPECT_TRUE(console.running());
}

// The Debian package as apt would install, update and remove it: dpkg itself with the real
// deb-systemd-helper and deb-systemd-invoke, on a copy of this machine's package database,
// with /usr an overlay that keeps what dpkg writes there, no policy-rc.d, and systemd taken
// to run (/run/systemd/system). dpkg runs as from a notify-type unit of a management agent:
// NOTIFY_SOCKET and SYSTEMD_EXEC_PID are set and not ours.
class DebianPackageTest : public InstallTest {
protected:
    void SetUp() override {
        // Built, and the database copied, before this process has its own /var/lib.
        Finished built = runProgram({FERROVANE_PACKAGE_SCRIPT, "--binary", binaryPath(), "--out",
                                     (root.path() / "package").string()},
                                    {}, "", 120s);
        ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
        deb = trimmed(built.out);
        fs::create_directories(root.path() / "mnt/var/lib");
        ASSERT_EQ(runProgram({"/bin/cp", "-a", "/var/lib/dpkg", (root.path() / "mnt/var/lib/dpkg").string()}).exitCode,
                  0);
        InstallTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root.path() / "usr-upper");
        fs::create_directories(root.path() / "usr-work");
        std::string layers = "lowerdir=/usr,upperdir=" + (root.path() / "usr-upper").string() +
                             ",workdir=" + (root.path() / "usr-work").string();
        ASSERT_EQ(mount("overlay", "/usr", "overlay", 0, layers.c_str()), 0) << "an overlay over /usr";
        // Where /lib is a folder of its own rather than a link into /usr, the package's unit
        // lands in this test's copy too.
        if (!fs::is_symlink("/lib") && fs::is_directory("/lib/systemd/system")) {
            fs::create_directories(root.path() / "mnt/lib/systemd/system");
            ASSERT_EQ(mount((root.path() / "mnt/lib/systemd/system").c_str(), "/lib/systemd/system", nullptr, MS_BIND,
                            nullptr),
                      0);
        }
        fs::remove("/usr/sbin/policy-rc.d");  // a container's refuses every start
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        fs::create_directories("/run/systemd/system");
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    Finished dpkg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/dpkg", "--log=/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = env();
        environment["NOTIFY_SOCKET"] = (root.path() / "agent-notify").string();
        environment["SYSTEMD_EXEC_PID"] = std::to_string(getpid());
        return runProgram(argv, environment, "", 120s);
    }

    bool enabled() { return fs::is_symlink("/etc/systemd/system/multi-user.target.wants/ferrovane.service"); }
    bool running() { return fs::exists(state() / "running"); }
    bool ran(const std::string& prefix) {
        for (const auto& c : commands()) {
            if (c.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    std::string deb;
};

TEST_F(DebianPackageTest, UpdatesKeepADisabledServiceOffAndTheProgramBelongsToThePackage) {
    mark("ufw-active");
    struct Step {
        std::string what;
        std::function<void()> before;  // what the administrator did first
        std::vector<std::string> dpkg;
        bool enabled, started, running, portsOpened;
        std::string says;
    };
    const std::string disabled = "Ferrovane: updated. The service ferrovane.service is disabled, so it stays "
                                 "disabled and no firewall ports were opened. To turn it back on, run: sudo "
                                 "ferrovane install --quiet\n";
    auto disable = [&] {
        // systemctl disable --now ferrovane, and the rules taken away.
        ASSERT_EQ(runProgram({(bin() / "systemctl").string(), "disable", "--now", "ferrovane.service"}, env()).exitCode, 0);
        fs::remove(state() / "running");
    };
    auto startByHand = [&] { mark("running"); };
    const std::vector<Step> steps = {
        {"first install", [] {}, {"-i", deb}, true, true, true, true, " and running on "},
        {"update of the enabled service", [] {}, {"-i", deb}, true, true, true, true, "updated and running on "},
        {"update of a service the administrator disabled", disable, {"-i", deb}, false, false, false, false, disabled},
        {"update of a disabled service started by hand", startByHand, {"-i", deb}, false, true, true, false, disabled},
        {"removal", [] {}, {"-r", "ferrovane"}, false, false, false, false, ""},
        {"install after the removal", [] {}, {"-i", deb}, true, true, true, true, " and running on "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        clearCommands();
        Finished r = dpkg(step.dpkg);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.out.find(step.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find(disabled) != std::string::npos, step.says == disabled) << r.out;
        EXPECT_EQ(enabled(), step.enabled);
        EXPECT_EQ(ran("systemctl start ") || ran("systemctl restart ") || ran("systemctl --quiet --system restart "),
                  step.started)
            << r.out;
        EXPECT_EQ(running(), step.running);
        EXPECT_EQ(ran(ufwAllows(allRanges)[0]), step.portsOpened);
        EXPECT_EQ(fs::exists(installed), step.dpkg[0] == "-i");
    }

    // The program belongs to the package: a downloaded copy's install leaves it alone.
    struct stat before {};
    ASSERT_EQ(stat(installed.c_str(), &before), 0);
    clearCommands();
    Finished copy = ferrovane({"install", "--quiet", "--port", "587"});
    EXPECT_EQ(copy.exitCode, 1);
    EXPECT_EQ(copy.out, "/opt/ferrovane/ferrovane belongs to the package ferrovane, so this copy of Ferrovane didn't "
                        "replace it and nothing was changed. Update through apt with the newer package instead (sudo "
                        "apt install ./ferrovane_0.2.1_amd64.deb), or remove the package first (sudo apt remove "
                        "ferrovane) and then run this install again.\n");
    struct stat after {};
    ASSERT_EQ(stat(installed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(commands(), std::vector<std::string>{});
    EXPECT_EQ(readFile(dataFolder + "/config.json").find("587"), std::string::npos);
    // ... while the installed program itself still updates in place.
    Finished own = ferrovane({"install", "--quiet", "--port", "587"}, false, installed);
    EXPECT_EQ(own.exitCode, 0) << own.out;
    EXPECT_NE(readFile(dataFolder + "/config.json").find("\"port\": 587"), std::string::npos);

    Finished purged = dpkg({"--purge", "ferrovane"});
    EXPECT_EQ(purged.exitCode, 0) << purged.out << purged.err;
    EXPECT_FALSE(fs::exists(dataFolder));
    EXPECT_FALSE(enabled());
}

// The unit passes systemd's own check, and its sandbox keeps the exposure low.
TEST(ServiceUnitTest, VerifiesAndIsHardened) {
    TempDir dir;
    std::string unit = build::serviceUnit;
    std::string exec = "ExecStart=/opt/ferrovane/ferrovane";
    ASSERT_NE(unit.find(exec), std::string::npos);
    // verify checks that the program exists: point it at the built one.
    std::string checked = unit;
    checked.replace(checked.find(exec), exec.size(), "ExecStart=" + binaryPath());
    writeFile(dir.path() / "ferrovane.service", checked);
    Finished verify = runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", (dir.path() / "ferrovane.service").string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");

    Finished security = runProgram({"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager",
                                    (dir.path() / "ferrovane.service").string()});
    std::string marker = "Overall exposure level for ferrovane.service: ";
    auto at = security.out.find(marker);
    ASSERT_NE(at, std::string::npos) << security.out << security.err;
    double exposure = std::stod(security.out.substr(at + marker.size()));
    EXPECT_LE(exposure, 2.0) << security.out;
}

}  // namespace
}  // namespace ferrovane::testing
