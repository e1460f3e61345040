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

void setupOutput() {
    // There is no console to attach to here: standard output is the terminal, a file or a
    // pipe that whoever started us gave us, or nothing at all.
    if (platform::haveStandardOutput()) haveConsole = true;
}

bool inSessionZero() { return platform::inSessionZero(); }

namespace {

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void say(const std::string& text) {
    // Without a console there is no window to fall back on: the text goes to standard
    // output either way, and is lost when that leads nowhere.
    writeOut(text + "\n");
}

std::string usage() {
    // The descriptions start in the 37th column; the command lines are padded to keep them
    // there now that the program's name is shorter than the one the layout was made for.
    std::string text = format("Ferrovane %s: copier scan to email through Microsoft 365.\n", version);
    text += "\n";
    text += "  ferrovane install [options]       install or update the service, then open the setup page\n";
    text += "      --quiet                       no windows, prompts or browser (for RMM tools; run as admin or SYSTEM)\n";
    text += "      --port 25|587|2525            the port copiers send to (default 25)\n";
    text += "      --alert-email ADDRESSES       where problem alerts are emailed (comma-separated; default: the signed-in mailbox)\n";
    text += "      --webhook URL                 also POST each alert as JSON to this URL (Teams, Slack, your PSA)\n";
    text += "      --accept-tls[=false]          accept SSL/TLS and STARTTLS from copiers\n";
    text += "  ferrovane status [--json]         show whether scans are getting through\n";
    text += "                                    exit code: 0 working, 1 warning, 2 not working, 3 service not running\n";
    text += "  ferrovane uninstall [--quiet] [--purge]\n";
    text += "                                    remove the service and firewall rule; --purge also deletes settings, queue and log\n";
    text += "  ferrovane version\n";
    text += "\n";
    text += format("Setup page: http://localhost:%d on the PC it runs on. Help: %s\n", uiPort, build::supportEmail);
    return text;
}

namespace {

int failWith(const std::string& text) {
    say(text);
    return 1;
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
    if (!opts) return failWith(opts.error().text());
    quietMode = opts->Quiet || inSessionZero();
    return finish(install(*opts, all));
}

int uninstallCommand(const std::vector<std::string>& args, const std::vector<std::string>& all) {
    auto opts = parseUninstall(args);
    if (!opts) return failWith(opts.error().text());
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
