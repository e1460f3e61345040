#include "app/install.h"

#include <chrono>
#include <thread>

#include "app/commands.h"
#include "common/process.h"
#include "common/text.h"
#include "graph/certificate.h"
#include "graph/endpoints.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "health/text.h"
#include "platform/files.h"
#include "platform/install.h"
#include "platform/platform.h"
#include "store/log.h"

namespace ferrovane::app {

namespace {

// Starts the service that was running before install stopped it; its errors do not matter
// next to the one that ends the install.
void restartOld(bool existed) {
    if (existed) (void)platform::startService(false);
}

RightsCalls& rightsCalls() {
    static RightsCalls calls;
    return calls;
}

bool elevated() { return rightsCalls().elevated ? rightsCalls().elevated() : platform::elevated(); }

Result<int> elevate(const std::vector<std::string>& args) {
    return rightsCalls().elevate ? rightsCalls().elevate(args) : platform::elevate(args);
}

// Not elevated: in quiet mode the error that says how to get the rights (nobody is there
// to answer a prompt), otherwise the exit code of the elevated copy that does the work.
Result<int> withoutRights(const std::string& command, const std::vector<std::string>& args) {
    if (quietMode) {
        return fail(
            format("Ferrovane needs administrator rights to %s. %s", command.c_str(), platform::howToGetRights));
    }
    return elevate(args);
}

// The app registration and tenant once the options are applied.
struct AppAfter {
    std::string appID, tenant;
};
AppAfter appAfter(const installOptions& o, const store::Config& now) {
    return {o.set.count("app-id") ? o.AppID : now.AppID, o.set.count("tenant") ? o.Tenant : now.Tenant};
}

// Takes the app registration and tenant from the options, when one of them was given (an
// empty value goes back to the build's app or the default tenant); a change signs out.
void useAppFrom(const installOptions& options) {
    if (!options.set.count("app-id") && !options.set.count("tenant")) return;
    AppAfter after = appAfter(options, store::getConfig());
    graph::changeApp(after.appID, after.tenant);
}

// Refuses, before the settings change, sign-in options that can't work with them: the
// certificate without a mailbox or without the organization's own app and tenant, a mailbox
// without the certificate.
Error checkSignInOptions(const installOptions& o) {
    store::Config now = store::getConfig();
    bool mailbox = o.set.count("mailbox") > 0, certificate = o.set.count("certificate") > 0;
    AppAfter after = appAfter(o, now);
    bool ownApp = !after.appID.empty() && !after.tenant.empty();
    // As useAppFrom leaves it: unattended sending goes on with another app of the organization's own.
    bool unattended = graph::certificateMode(now) && ownApp;
    if (mailbox && !certificate && !unattended) {
        return Error("--mailbox is the mailbox Ferrovane sends as unattended: give --certificate too");
    }
    if (!o.Certificate) return Error();
    if (!ownApp) {
        return Error("--certificate needs your organization's own app registration: give --app-id and --tenant too");
    }
    if (!mailbox && !unattended) {
        return Error("--certificate needs --mailbox ADDRESS: the mailbox Ferrovane sends the scans as");
    }
    return Error();
}

// Takes the way in from the options (--certificate, --mailbox, --new-certificate; a change
// signs the other way out) and writes the certificate to upload next to the settings.
Error useSignInFrom(const installOptions& o) {
    bool hadCertificate = !store::getConfig().Certificate.empty();
    if (o.set.count("certificate") && !o.Certificate) {
        graph::useDelegated();
    } else if (o.Certificate || o.set.count("mailbox")) {
        std::string mailbox = o.set.count("mailbox") ? o.Mailbox : store::getConfig().Mailbox;
        if (Error e = graph::useCertificate(mailbox)) return e;
    }
    // --certificate on a PC that had none made the first one already.
    if (o.NewCertificate && (hadCertificate || store::getConfig().Certificate.empty())) {
        if (Error e = graph::makeNewCertificate()) return e;
    }
    if (Error e = graph::writeCertificateFile()) {
        return Error::wrapping("couldn't write the certificate to " + graph::certificateFile() + ": " + e.text(), e);
    }
    return Error();
}

}  // namespace

void setRightsCallsForTest(RightsCalls calls) { rightsCalls() = std::move(calls); }

std::string installDir() { return platform::installDir(); }

Result<int> install(const installOptions& options, const std::vector<std::string>& args) {
    if (!elevated()) return withoutRights("install", args);
    std::string target = platform::installedExecutable();
    auto self = platform::runningExecutable();
    bool fromElsewhere = !self || !platform::sameFile(*self, target);
    // The package manager keeps the program it installed up to date; a copy written over it
    // would be silently undone by the next update (the package's own scripts run the
    // installed program, which is no copy).
    if (auto package = fromElsewhere ? platform::owningPackage(target) : std::nullopt) {
        return fail(format("%s belongs to the package %s, so this copy of Ferrovane didn't replace it and nothing "
                           "was changed. Update through apt with the newer package instead (sudo apt install "
                           "./ferrovane_%s_amd64.deb), or remove the package first (sudo apt remove %s) and then "
                           "run this install again.",
                           target.c_str(), package->c_str(), version, package->c_str()));
    }
    if (Error e = platform::connectServiceManager()) return fail(e);
    // The account exists before anything of the service is touched or written.
    if (Error e = platform::ensureServiceUser()) return fail(e);
    // A data folder someone else prepared is refused before anything is changed.
    if (Error e = platform::claimDataFolder(store::dataDir())) return fail(e);

    bool existed = platform::serviceExists();
    // Waits until it has stopped. One that runs on would keep the old program and settings
    // (and on Windows its program file can't be replaced), while the start below found it
    // running and took that for success.
    if (Error e = existed ? platform::stopService() : Error()) {
        return fail(Error::wrapping(format("couldn't update Ferrovane: its service didn't stop (%s), so it still "
                                           "runs the old version with the old settings. %s and run the install again.",
                                           e.text().c_str(), platform::howToStopTheService),
                                    e));
    }

    std::string folder = installDir();
    if (Error e = platform::makeProgramFolders(folder)) {
        restartOld(existed);
        return fail(e);
    }
    if (fromElsewhere) {
        // Through a temporary file renamed over the target, so it is never half-written;
        // everyone may run the copy (0755).
        auto self = platform::ownProgramFile();
        Error e = self ? platform::copyFile(*self, target, platform::ViaTemp::yes, platform::Access::program)
                       : self.error();
        if (e) {
            restartOld(existed);
            return fail(
                Error::wrapping("couldn't copy Ferrovane into " + platform::programFolderName() + ": " + e.text(), e));
        }
    }

    store::loadConfig();
    if (Error e = checkSignInOptions(options)) {
        restartOld(existed);
        return fail(e);
    }
    store::updateConfig([&](store::Config& c) { options.apply(c); });
    useAppFrom(options);
    if (Error e = useSignInFrom(options)) return fail(e);
    if (Error e = platform::giveDataToServiceUser(store::dataDir())) return fail(e);

    if (auto created = platform::createService(); !created) {
        return fail(Error::wrapping("couldn't create the service: " + created.error().text(), created.error()));
    }
    if (Error e = platform::enableService()) {
        return fail(Error::wrapping("couldn't create the service: " + e.text(), e));
    }
    platform::refreshServiceSettings();
    if (Error e = platform::registerEventSource()) {
        store::logf("Couldn't register with the %s: %s", platform::eventLogName, e.text().c_str());
    }

    Error firewall = platform::addFirewallRule();

    if (Error e = platform::startService(existed)) {
        return fail(Error::wrapping("installed, but the service didn't start: " + e.text(), e));
    }
    // Gives the service its moment to open the setup page before the browser asks for it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!quietMode) platform::openBrowser(format("http://localhost:%d", uiPort));
    if (quietMode || haveConsole) say(installSummary(existed, firewall, store::getConfig()));
    return 0;
}

Result<int> uninstall(bool purge, const std::vector<std::string>& args) {
    if (!elevated()) return withoutRights("uninstall", args);
    if (Error e = platform::connectServiceManager()) return fail(e);
    platform::removeService();
    platform::removeFirewallRule();
    platform::removeEventSource();

    std::string data = store::dataDir();
    if (purge) {
        if (Error e = platform::removeFolderTree(data)) {
            return fail(Error::wrapping("removed the service, but couldn't delete " + data + ": " + e.text(), e));
        }
        say("Ferrovane has been removed, with its settings, queue and log. The program file stays in " + installDir() +
            "; delete that folder to finish. To cut off its Microsoft 365 access as well, remove Ferrovane under "
            "Enterprise applications in the Entra admin center.");
    } else {
        say("Ferrovane has been removed. Your settings are kept in " + data + " in case you reinstall.");
    }
    return 0;
}

namespace {

// The summary's end when Ferrovane sends unattended: as whom, the certificate to upload, and
// what an admin still does in Microsoft Entra, with the commands.
std::string unattendedLines(const store::Config& config) {
    const std::string app = graph::appID(config), mailbox = config.Mailbox;
    auto info = graph::certificateInfo(graph::certificateToUpload(config));
    std::string text = format("Sends as %s unattended, signing in with this PC's certificate.\n", mailbox.c_str());
    text += format("Certificate to upload: %s (thumbprint %s, ends %s)\n", graph::certificateFile().c_str(),
                   info ? info->sha1.c_str() : "unknown", info ? health::day(info->notAfter).c_str() : "unknown");
    bool accepted = !config.LastRefresh.isZero() && config.SignInError.empty();
    if (accepted && config.NewCertificate.empty()) {
        return text + "Microsoft 365 accepts the certificate: nothing more to do in Microsoft Entra.";
    }
    if (accepted) {
        return text + format("Still to do in Microsoft Entra: upload that file to the app registration %s "
                             "(Certificates & secrets, Certificates, Upload certificate) and keep the current "
                             "certificate there until Ferrovane has switched to the new one.",
                             app.c_str());
    }
    text += "Still to do in Microsoft Entra, as an admin:\n";
    text += format("  1. Upload that file to the app registration %s: Certificates & secrets, Certificates, Upload "
                   "certificate. Under Authentication, \"Allow public client flows\" must be No: Microsoft refuses a "
                   "certificate from an app that allows them.\n",
                   app.c_str());
    text += format("  2. Let the app send as %s, in one of two ways, not both (Microsoft adds them together):\n",
                   mailbox.c_str());
    text += "     a. As this mailbox only (recommended), in PowerShell with the Microsoft.Graph and "
            "ExchangeOnlineManagement modules:\n";
    std::string commands = graph::scopeCommands(config);
    for (size_t at = 0, end; (end = commands.find('\n', at)) != std::string::npos; at = end + 1) {
        text += "          " + commands.substr(at, end - at) + "\n";
    }
    text += format("     b. As every mailbox of the organization: add the Microsoft Graph application permission "
                   "Mail.Send%s to the app registration, then grant admin consent: %s\n",
                   config.AllowLarge ? " (and Mail.ReadWrite)" : "", graph::adminConsentURL(config).c_str());
    return text + format("Then the scans go out by themselves; \"%s status\" shows whether Microsoft accepts the "
                         "certificate.",
                         platform::exeName);
}

}  // namespace

std::string installSummary(bool existed, const Error& firewall, const store::Config& config) {
    std::string text = format("Ferrovane %s %s and running on %s.\n", version, existed ? "updated" : "installed",
                              platform::hostname().c_str());
    std::vector<std::string> ips = platform::localIPs();
    std::string where = ips.empty() ? "this PC's address" : join(ips, " or ");
    text += format("Copiers send to: %s, port %d, %s, no authentication.\n", where.c_str(), config.Port,
                   config.AcceptTLS ? "SSL/TLS accepted" : "SSL/TLS off");
    std::string alerts = std::string(platform::eventLogName) + " (source Ferrovane)";
    std::string to = !config.AlertEmail.empty() ? config.AlertEmail : config.Account;
    if (!to.empty()) {
        alerts += ", email to " + to;
    } else {
        alerts += ", email to the signed-in mailbox once someone signs in";
    }
    if (!config.Webhook.empty()) alerts += ", webhook";
    text += "Alerts: " + alerts + ".\n";
    bool noApp = graph::appSource(config) == "none";
    text += noApp ? "Microsoft 365: no app registration yet (set one up on the setup page, or give --app-id and "
                    "--tenant).\n"
                  : "Microsoft 365: signs in through " + graph::describeApp(config) + ".\n";
    if (firewall) {
        text += format("Warning: couldn't add the %s rule (%s). Allow TCP port %d in from the local network.\n",
                       platform::firewallName, firewall.text().c_str(), config.Port);
    }
    if (graph::certificateMode(config)) {
        text += unattendedLines(config);
    } else if (!config.Account.empty() && graph::sendsAsAnother(config)) {
        text += "Sending as " + config.SendAs + ", signed in as " + config.Account + ".";
        if (!config.SendAsGranted) {
            text += format(" Next: on this PC, open http://localhost:%d and sign in again to allow sending as %s.",
                           uiPort, config.SendAs.c_str());
        }
    } else if (!config.Account.empty()) {
        text += "Sending as " + config.Account + ".";
    } else {
        text += format(noApp ? "Next: on this PC, open http://localhost:%d, set up the app registration and sign in "
                               "with the scanner mailbox."
                             : "Next: on this PC, open http://localhost:%d and sign in with the scanner mailbox.",
                       uiPort);
    }
    return text;
}

}  // namespace ferrovane::app
