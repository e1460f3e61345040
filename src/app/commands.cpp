#include "app/commands.h"

#include <cstdio>

#include "app/install.h"
#include "app/options.h"
#include "app/runloop.h"
#include "app/status_command.h"
#include "build_config.h"
#include "common/process.h"
#include "common/text.h"
#include "store/config.h"
#include "platform/console.h"
#include "platform/install.h"
#include "platform/platform.h"

namespace ferrovane::app {

bool quietMode = false;
bool haveConsole = false;

std::vector<std::string> normalizeArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        if (arg.size() > 1 && arg[0] == '/' && arg.find("://") == std::string::npos) {
            // Appended rather than `"-" + arg.substr(1)`, which g++ 12 warns about (-Wrestrict)
            // in a Release build.
            std::string flag = "-";
            flag.append(arg, 1);
            out.push_back(std::move(flag));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

namespace {

// The platform's console services, or what a test put in their place.
OutputCalls& outputCalls() {
    static OutputCalls calls;
    return calls;
}

void writeOut(const std::string& text) {
    if (outputCalls().writeOut) return outputCalls().writeOut(text);
    platform::writeText(stdout, text);
}

bool haveStandardOutput() {
    return outputCalls().haveStandardOutput ? outputCalls().haveStandardOutput() : platform::haveStandardOutput();
}

bool attachParentConsole() {
    return outputCalls().attachParentConsole ? outputCalls().attachParentConsole() : platform::attachParentConsole();
}

void showMessage(const std::string& text) {
    if (outputCalls().showMessage) return outputCalls().showMessage(text);
    platform::showMessage(text);
}

}  // namespace

void setOutputCallsForTest(OutputCalls calls) { outputCalls() = std::move(calls); }

void setupOutput() {
    // Output redirected to a file or pipe, or a console that is already ours.
    if (haveStandardOutput()) {
        haveConsole = true;
        return;
    }
    // Started from a command prompt: a GUI program gets no console of its own, so it borrows
    // the prompt's. The empty line puts what follows below the prompt it has already shown.
    if (attachParentConsole()) {
        haveConsole = true;
        writeOut("\n");
    }
}

bool inSessionZero() {
    return outputCalls().inSessionZero ? outputCalls().inSessionZero() : platform::inSessionZero();
}

void say(const std::string& text) {
    if (haveConsole || quietMode) {
        writeOut(text + "\n");
        return;
    }
    showMessage(text);
}

namespace {

// The descriptions of the usage text start in the 37th column.
constexpr size_t usageColumn = 36;

// One line of the usage: the left part padded to the column, then the description; a left
// part too long for that gets the description on a line of its own below.
std::string usageLine(const std::string& left, const std::string& description) {
    if (description.empty()) return left + "\n";
    if (left.size() >= usageColumn) return left + "\n" + std::string(usageColumn, ' ') + description + "\n";
    return left + std::string(usageColumn - left.size(), ' ') + description + "\n";
}

}  // namespace

std::string usage() { return usage(platform::exeName); }

std::string usage(const std::string& exe) {
    auto command = [&](const std::string& words, const std::string& description) {
        return usageLine("  " + exe + " " + words, description);
    };
    auto option = [](const std::string& words, const std::string& description) {
        return usageLine("      " + words, description);
    };
    std::string text = format("Ferrovane %s: copier scan to email through Microsoft 365.\n", version);
    text += "\n";
    text += command("install [options]", "install or update the service, then open the setup page");
    text += option("--quiet", "no windows, prompts or browser (for RMM tools; run as admin or SYSTEM)");
    text += option("--port 25|587|2525", "the port copiers send to (default 25)");
    text += option("--alert-email ADDRESSES",
                   "where problem alerts are emailed (comma-separated; default: the signed-in mailbox)");
    text += option("--webhook URL", "also POST each alert as JSON to this URL (Teams, Slack, your PSA)");
    text += option("--accept-tls[=false]", "accept SSL/TLS and STARTTLS from copiers");
    text += option("--app-id GUID", "your organization's app registration: its application (client) ID");
    text += option("--tenant NAME", "its directory (tenant) ID, or a domain such as contoso.onmicrosoft.com");
    text += option("--send-as ADDRESS", "send scans as this shared mailbox (the signed-in account needs Send as)");
    text += option("--mailbox ADDRESS", "send unattended from this mailbox, signing in as the app with a certificate");
    text += option("--certificate[=false]",
                   "sign in unattended with this PC's own certificate (made if there is none); =false: as a mailbox");
    text += option("--new-certificate", "make a certificate to replace the current one once Microsoft accepts it");
    text += command("status [--json]", "show whether scans are getting through");
    text += usageLine("", "exit code: 0 working, 1 warning, 2 not working, 3 service not running");
    text += command("uninstall [--quiet] [--purge]",
                    "remove the service and firewall rule; --purge also deletes settings, queue and log");
    text += command("version", "");
    text += "\n";
    text += format("Setup page: http://localhost:%d on the PC it runs on.", uiPort);
    // A build without a support contact names none.
    if (*build::supportEmail != '\0') text += format(" Help: %s", build::supportEmail);
    text += "\n";
    return text;
}

namespace {

int failWith(const std::string& text) {
    say(text);
    return 1;
}

// An option error is known before quietMode is. In session 0 without a console, a message
// box has nobody to dismiss it and a management agent's command would wait for ever: the
// text goes to standard output instead, and is lost when that leads nowhere.
int failWithOptionError(const std::string& text) {
    if (!haveConsole && !quietMode && inSessionZero()) {
        writeOut(text + "\n");
        return 1;
    }
    return failWith(text);
}

// The exit code of a command that returns one or an error to show.
int finish(const Result<int>& result) {
    if (!result) return failWith(result.error().text());
    return *result;
}

// `all` are every argument of the process, the command word included: an elevated copy
// gets them as they were.
int installCommand(const std::vector<std::string>& args, const std::vector<std::string>& all) {
    auto opts = parseInstall(args);
    if (!opts) return failWithOptionError(opts.error().text());
    quietMode = opts->Quiet || inSessionZero();
    return finish(install(*opts, all));
}

int uninstallCommand(const std::vector<std::string>& args, const std::vector<std::string>& all) {
    auto opts = parseUninstall(args);
    if (!opts) return failWithOptionError(opts.error().text());
    quietMode = opts->quiet || inSessionZero();
    return finish(uninstall(opts->purge, all));
}

}  // namespace

int dispatch(const std::vector<std::string>& args) {
    std::string command;
    std::vector<std::string> rest;
    if (!args.empty()) {
        std::string first = toLower(args.front());
        if (first == "-h" || first == "--help" || first == "/?") {
            command = first;
        } else if (!startsWith(normalizeArgs({args.front()}).front(), "-")) {
            command = first;
            rest.assign(args.begin() + 1, args.end());
        } else {
            rest = args;  // options only: they belong to install
        }
    }

    if (command == "help" || command == "-h" || command == "--help" || command == "/?") {
        say(usage());
        return 0;
    }
    if (command == "status") return statusCommand(rest, stdout);
    if (command == "console") {
        // Works in the foreground until Ctrl+C or SIGTERM, which stop it as they stop the
        // service; what happens goes to the activity log, not to the terminal. Run as root
        // on the service's data folder, it leaves its files to the service's account.
        if (Error e = platform::checkDataFolder(store::dataDir(), platform::DataFolderUser::console)) {
            return failWith(e.text());
        }
        if (Error e = platform::actForServiceUserOnData(store::dataDir())) return failWith(e.text());
        return platform::runConsole(run);
    }
    if (command == "install" || command.empty()) return installCommand(rest, args);
    if (command == "uninstall") return uninstallCommand(rest, args);
    if (command == "version") {
        writeOut(std::string(version) + "\n");
        return 0;
    }
    return failWith("unknown command " + quote(command) + ".\n\n" + usage());
}

}  // namespace ferrovane::app
